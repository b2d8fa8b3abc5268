// voskelin-test-message-boxes PROGRAM [ARGUMENT...]: runs PROGRAM (its standard handles are this
// program's) and answers every message box that it or a process it started shows, with its "OK".
// Writes one JSON line per box on stdout, {"title":…,"text":…}, then {"status":N}, N the
// program's exit status; {"status":"timeout"} and exit 1 when it runs for more than 120 seconds.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::wstring text_of(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

std::wstring class_of(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

// A command line word as the C runtime reads it back.
std::wstring quoted_argument(const std::wstring& word) {
  if (!word.empty() && word.find_first_of(L" \t\"") == std::wstring::npos) return word;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : word) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// The processes of `job` now.
std::set<DWORD> members(HANDLE job) {
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[255];
  } ids{};
  ids.list.NumberOfAssignedProcesses = 256;
  std::set<DWORD> out;
  if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr)) return out;
  for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
    out.insert(static_cast<DWORD>(ids.list.ProcessIdList[i]));
  }
  return out;
}

struct Search {
  std::set<DWORD> processes;
  std::vector<HWND> found;
};

BOOL CALLBACK visit(HWND window, LPARAM data) {
  auto& search = *reinterpret_cast<Search*>(data);
  if (!IsWindowVisible(window) || class_of(window) != L"#32770") return TRUE;
  DWORD id = 0;
  GetWindowThreadProcessId(window, &id);
  if (search.processes.contains(id)) search.found.push_back(window);
  return TRUE;
}

BOOL CALLBACK collect_text(HWND child, LPARAM data) {
  auto& text = *reinterpret_cast<std::wstring*>(data);
  if (class_of(child) == L"Static") {
    std::wstring part = text_of(child);
    if (!part.empty()) text += (text.empty() ? L"" : L"\n") + part;
  }
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fputs("usage: voskelin-test-message-boxes PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  std::wstring line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? L" " : L"") + quoted_argument(argv[i]);
  // The program and everything it starts, by the job they all belong to.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_ERROR_HANDLE);  // stdout carries the report alone
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  if (job == nullptr || !CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                                        nullptr, &startup, &started)) {
    std::fprintf(stderr, "voskelin-test-message-boxes: cannot start the program (error %lu)\n", GetLastError());
    return 2;
  }
  AssignProcessToJobObject(job, started.hProcess);
  ResumeThread(started.hThread);

  const ULONGLONG until = GetTickCount64() + 120000;
  // Waits a moment for the program's end (true), or fails it all once the time is up.
  auto ended = [&] {
    if (GetTickCount64() > until) {
      TerminateJobObject(job, 1);
      std::puts("{\"status\":\"timeout\"}");
      std::exit(1);
    }
    return WaitForSingleObject(started.hProcess, 20) == WAIT_OBJECT_0;
  };
  do {
    Search search{members(job), {}};
    EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
    for (HWND box : search.found) {
      std::wstring text;
      EnumChildWindows(box, collect_text, reinterpret_cast<LPARAM>(&text));
      std::printf("{\"title\":%s,\"text\":%s}\n", quoted(utf8(text_of(box))).c_str(), quoted(utf8(text)).c_str());
      std::fflush(stdout);
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      // Gone before the next is looked for, so that none is told of twice.
      while (IsWindow(box) && !ended()) {
      }
    }
  } while (!ended());
  DWORD status = 0;
  GetExitCodeProcess(started.hProcess, &status);
  std::printf("{\"status\":%lu}\n", status);
  return 0;
}
