// Child processes on Windows: CreateProcessW with a command line quoted as the C runtime reads
// it, only the standard handles inherited, and a job object that holds the child's own children.
#include "os/wide_win32.h"

#include <tlhelp32.h>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "os/process.h"
#include "os/process_win32.h"

namespace vk::os {
namespace {

HANDLE raw(Handle handle) { return static_cast<HANDLE>(handle); }

// This process's environment with `command`'s variables set on top, as CreateProcessW takes it.
// Windows compares variable names without regard to case.
std::wstring child_environment(const Command& command) {
  auto same_name = [](std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
  };
  // Of two settings of one name the later holds.
  std::vector<std::pair<std::wstring, std::wstring>> added;
  for (const auto& [key, value] : command.environment) {
    std::wstring name = wide(key);
    std::erase_if(added, [&](const auto& entry) { return same_name(entry.first, name); });
    added.emplace_back(std::move(name), wide(value));
  }
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1) {
    std::wstring_view text(entry);
    // Names of the drives' working folders ("=C:=C:\x") begin with "=".
    std::wstring_view name = text.substr(0, text.find(L'=', 1));
    bool replaced = false;
    for (const auto& [key, value] : added) replaced = replaced || same_name(key, name);
    if (!replaced) block.append(text).push_back(L'\0');
  }
  if (strings != nullptr) FreeEnvironmentStringsW(strings);
  for (const auto& [key, value] : added) block.append(key).append(L"=").append(value).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// The inheritable copies of the handles the child gets as its standard ones, closed after the start.
struct StandardHandles {
  HANDLE in = nullptr, out = nullptr, err = nullptr;
  std::vector<HANDLE> owned;
  ~StandardHandles() {
    for (HANDLE h : owned) CloseHandle(h);
  }
  HANDLE inheritable(HANDLE source) {
    HANDLE copy = nullptr;
    if (source == nullptr || source == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      return nullptr;
    }
    owned.push_back(copy);
    return copy;
  }
};

// An absolute path for CreateProcessW: the long form only past MAX_PATH, since the short one is
// what the child sees as its own name and folder.
std::wstring start_path(const std::filesystem::path& path) {
  std::wstring full = long_path(path);
  if (!full.starts_with(L"\\\\?\\") || full.size() - 4 >= MAX_PATH) return full;
  if (full.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + full.substr(8);
  return full.substr(4);
}

HANDLE open_null(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE handle = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

}  // namespace

std::wstring quote_argument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(argument);
  // Backslashes are plain characters but where a quotation mark follows them: there each one is
  // doubled, and the mark itself escaped; the closing mark counts too.
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::wstring line = quote_argument(native_text(program));
  for (const std::string& argument : arguments) line += L" " + quote_argument(wide(argument));
  return line;
}

bool fault_signal(int signal) {
  switch (signal) {
    case SIGSEGV:
    case SIGILL:
    case SIGFPE:
    case SIGABRT:
      return true;
    default:
      return false;
  }
}

void end_by(int signal) {
  std::fflush(nullptr);
  // Windows ends no process by a signal; the status tells which one it stands for.
  std::_Exit(128 + signal);
}

std::vector<std::string> running_children() {
  std::vector<std::string> out;
  OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return out;
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (bool more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID != self) continue;
    // A parent's number may be given again once it ended: a child is one that started after us.
    OwnedHandle child(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID));
    if (!child || WaitForSingleObject(child.get(), 0) != WAIT_TIMEOUT) continue;
    FILETIME mine{}, theirs{}, unused{};
    if (GetProcessTimes(GetCurrentProcess(), &mine, &unused, &unused, &unused) &&
        GetProcessTimes(child.get(), &theirs, &unused, &unused, &unused) && CompareFileTime(&theirs, &mine) < 0) {
      continue;
    }
    std::string name = utf8(entry.szExeFile);
    out.push_back(name.substr(0, 15));
  }
  return out;
}

Result<Process> Process::start(const Command& command) {
  const std::wstring program = start_path(command.program);
  StandardHandles standard;
  OwnedHandle null_in, null_err;
  if (command.output != kNoHandle) {
    null_in = OwnedHandle(open_null(GENERIC_READ));
    null_err = OwnedHandle(open_null(GENERIC_WRITE));
    standard.in = null_in.get();
    standard.out = standard.inheritable(raw(command.output));
    standard.err = null_err.get();
  } else {
    standard.in = standard.inheritable(GetStdHandle(STD_INPUT_HANDLE));
    standard.out = standard.inheritable(GetStdHandle(STD_OUTPUT_HANDLE));
    standard.err = standard.inheritable(GetStdHandle(STD_ERROR_HANDLE));
  }
  // Only these handles reach the child, whatever else of this process is inheritable (a socket of
  // a transfer in progress).
  std::vector<HANDLE> inherited;
  for (HANDLE h : {standard.in, standard.out, standard.err}) {
    if (h != nullptr) inherited.push_back(h);
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::byte> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    return std::unexpected(last_error("InitializeProcThreadAttributeList"));
  }
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, decltype(&DeleteProcThreadAttributeList)> list(
      attributes, &DeleteProcThreadAttributeList);
  if (!inherited.empty() && !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                                       inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return std::unexpected(last_error("UpdateProcThreadAttribute"));
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = standard.in;
  startup.StartupInfo.hStdOutput = standard.out;
  startup.StartupInfo.hStdError = standard.err;
  startup.lpAttributeList = attributes;

  std::wstring line = command_line(command.program, command.arguments);
  std::wstring environment = child_environment(command);
  std::wstring directory = command.directory.empty() ? std::wstring() : start_path(command.directory);
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
  // A group of its own: Ctrl+C in the launcher's console does not reach it.
  if (command.own_group) flags |= CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, !inherited.empty(), flags, environment.data(),
                      directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &started)) {
    DWORD code = GetLastError();
    if (command.directory.empty()) return std::unexpected(windows_error("spawn", command.program, code));
    return std::unexpected(windows_error("spawn " + path_text(command.program) + " in", command.directory, code));
  }
  OwnedHandle thread(started.hThread);
  // The job holds the child and everything it starts, so that they can be counted and ended
  // together; a child that cannot be put in one (a job of the launcher's own refuses) runs without.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job != nullptr && !AssignProcessToJobObject(job, started.hProcess)) {
    CloseHandle(job);
    job = nullptr;
  }
  ResumeThread(thread.get());
  return Process(static_cast<int>(started.dwProcessId), started.hProcess, job);
}

Process::~Process() {
  if (handle_ != kNoHandle) {
    WaitForSingleObject(raw(handle_), INFINITE);
    CloseHandle(raw(handle_));
  }
  if (job_ != kNoHandle) CloseHandle(raw(job_));
}

Result<void> Process::wait_all() {
  // The job holds everything the child started, wherever it went: each one still there is
  // waited for in turn until none is left.
  if (job_ == kNoHandle) return {};
  for (;;) {
    struct {
      JOBOBJECT_BASIC_PROCESS_ID_LIST list;
      ULONG_PTR more[63];
    } ids{};
    ids.list.NumberOfAssignedProcesses = 64;
    if (!QueryInformationJobObject(raw(job_), JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr) &&
        GetLastError() != ERROR_MORE_DATA) {
      return std::unexpected(last_error("QueryInformationJobObject"));
    }
    if (ids.list.NumberOfProcessIdsInList == 0) return {};
    bool waited = false;
    for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
      OwnedHandle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(ids.list.ProcessIdList[i])));
      if (!process) continue;  // ended since it was listed
      WaitForSingleObject(process.get(), INFINITE);
      waited = true;
    }
    if (!waited) {
      JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
      if (!QueryInformationJobObject(raw(job_), JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                     nullptr)) {
        return std::unexpected(last_error("QueryInformationJobObject"));
      }
      if (accounting.ActiveProcesses == 0) return {};
      return fail("the game's processes could not be followed to their end");
    }
  }
}

Result<Exit> Process::wait() {
  if (handle_ == kNoHandle) return std::unexpected(windows_error("waitpid", {}, ERROR_INVALID_HANDLE));
  if (WaitForSingleObject(raw(handle_), INFINITE) != WAIT_OBJECT_0) return std::unexpected(last_error("waitpid"));
  DWORD code = 0;
  if (!GetExitCodeProcess(raw(handle_), &code)) return std::unexpected(last_error("waitpid"));
  CloseHandle(raw(handle_));
  handle_ = kNoHandle;
  pid_ = -1;
  // A fault ends a process with the exception's status (0xC0000005 for an access violation).
  return Exit{code, 0};
}

bool runs_here(std::string_view head) {
  // A Windows program begins with "MZ"; scripts do not run by themselves here.
  return head.starts_with("MZ");
}

namespace {

// Reads a pipe to its end on a thread of its own, so that the wait can watch the deadline; past
// `limit` bytes it ends the job, so that a writer blocked on the full pipe ends too.
class PipeReader {
 public:
  PipeReader(HANDLE pipe, HANDLE job, std::size_t limit) : done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = std::thread([this, pipe, job, limit] {
      char block[4096];
      DWORD got = 0;
      while (ReadFile(pipe, block, sizeof block, &got, nullptr) && got > 0) {
        out_.append(block, got);
        if (out_.size() > limit) {
          over_ = true;
          if (job != nullptr) TerminateJobObject(job, 1);
          break;
        }
      }
      SetEvent(done_.get());
    });
  }
  ~PipeReader() {
    if (thread_.joinable()) thread_.join();
  }
  HANDLE done() const { return done_.get(); }
  // Once done() is set.
  std::string take() {
    thread_.join();
    return std::move(out_);
  }
  bool over() const { return over_; }

 private:
  OwnedHandle done_;
  std::string out_;
  bool over_ = false;
  std::thread thread_;
};

DWORD left_of(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<DWORD>(left.count());
}

}  // namespace

Result<std::string> output_of(Command command, std::size_t limit, std::chrono::seconds time) {
  const std::string name = path_text(command.program);
  HANDLE read_end = nullptr, write_end = nullptr;
  SECURITY_ATTRIBUTES plain{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if (!CreatePipe(&read_end, &write_end, &plain, 0)) return std::unexpected(last_error("pipe"));
  OwnedHandle reading(read_end), writing(write_end);
  command.output = writing.get();
  command.own_group = true;
  VK_TRY_ASSIGN(auto started, Process::start(command));
  writing.reset();
  HANDLE job = raw(started.job_);
  auto stop = [&](std::string why) -> Result<std::string> {
    if (job != nullptr) TerminateJobObject(job, 1);
    TerminateProcess(raw(started.handle_), 1);
    (void)started.wait();
    return fail(name + " " + why);
  };
  if (job == nullptr) return stop("cannot be watched: " + windows_error("AssignProcessToJobObject", {}, ERROR_ACCESS_DENIED).text());

  const auto deadline = std::chrono::steady_clock::now() + time;
  PipeReader reader(reading.get(), job, limit);
  // Its output is read to the end before its exit counts, so nothing it printed is lost.
  HANDLE both[2] = {reader.done(), raw(started.handle_)};
  if (WaitForMultipleObjects(2, both, TRUE, left_of(deadline)) == WAIT_TIMEOUT) {
    auto result = stop(fmt::format("did not end within {} s", time.count()));
    (void)reader.take();
    return result;
  }
  if (reader.over()) {
    (void)reader.take();
    return stop(fmt::format("printed more than {} bytes", limit));
  }
  std::string out = reader.take();
  TerminateJobObject(job, 1);
  VK_TRY_ASSIGN(auto exit, started.wait());
  if (exit.code != 0) return fail(fmt::format("{} exited with status {}", name, exit.code));
  return out;
}

}  // namespace vk::os
