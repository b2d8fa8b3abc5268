// The test game's system on Windows: its module's path, and crashes as the exceptions that end a
// Windows program (their status values are its exit code).
#include <windows.h>

#include <map>

#include "tests/support/game/system.h"

namespace game {

std::vector<int> open_descriptors() { return {}; }

std::filesystem::path own_path(std::error_code& ec) {
  std::wstring path(32768, L'\0');
  DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) {
    ec.assign(static_cast<int>(::GetLastError()), std::system_category());
    return {};
  }
  path.resize(length);
  return path;
}

bool leads_own_group() { return false; }

long own_id() { return static_cast<long>(::GetCurrentProcessId()); }

bool leave_behind(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  // The arguments here are plain words (a process id, a file name): quoting is enough.
  std::wstring line = L"\"" + program.wstring() + L"\"";
  for (const auto& argument : arguments) line += L" \"" + std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(argument.data()), argument.size())).wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP, nullptr,
                        nullptr, &startup, &started)) {
    return false;
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return true;
}

void wait_for_end(long id) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  if (process == nullptr) return;
  ::WaitForSingleObject(process, INFINITE);
  ::CloseHandle(process);
}

void die_by(const std::string& name) {
  // No debugger, no error box: the exception ends the process with its status as its exit code,
  // as on a machine where no debugger is set up to catch it.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  ::SetUnhandledExceptionFilter([](EXCEPTION_POINTERS*) -> LONG { return EXCEPTION_EXECUTE_HANDLER; });
  if (name == "SEGV") {
    // A page that may not be touched: writing to it is a real access violation.
    void* page = ::VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    if (page == nullptr) return;
    *static_cast<volatile int*>(page) = 1;
    return;
  }
  static const std::map<std::string, DWORD> codes{
      {"ILL", EXCEPTION_ILLEGAL_INSTRUCTION}, {"FPE", EXCEPTION_INT_DIVIDE_BY_ZERO},
      {"BUS", EXCEPTION_DATATYPE_MISALIGNMENT}, {"TRAP", EXCEPTION_BREAKPOINT},
      {"ABRT", 0xC0000409 /* a failed stack buffer check, what abort() is on Windows */}};
  auto it = codes.find(name);
  if (it == codes.end()) return;
  ::RaiseException(it->second, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

}  // namespace game
