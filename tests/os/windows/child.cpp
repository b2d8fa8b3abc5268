// The child process of the Windows os tests: does what its first argument names and prints what
// it finds, one line each, in UTF-8.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/stop.h"
#include "os/lock.h"
#include "os/terminal.h"

namespace {

std::string utf8(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

void line(const std::string& text) {
  std::string out = text + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  _setmode(_fileno(stdout), _O_BINARY);
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::string mode = count > 1 ? utf8(argv[1]) : "";
  std::string arg = count > 2 ? utf8(argv[2]) : "";
  if (mode == "argv") {
    // Each argument after the mode in brackets, so that an empty one and spaces show.
    for (int i = 2; i < count; ++i) line("[" + utf8(argv[i]) + "]");
    return 0;
  }
  if (mode == "exit") return std::atoi(arg.c_str());
  if (mode == "crash") {
    // No debugger (Wine starts one, which prints) or report window: the fault ends the process
    // with its status.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter([](EXCEPTION_POINTERS*) -> LONG { return EXCEPTION_EXECUTE_HANDLER; });
    // A write to address 0, which the compiler cannot see coming.
    volatile std::uintptr_t address = 0;
    *reinterpret_cast<volatile int*>(address) = 1;
    return 0;
  }
  if (mode == "env") {
    const wchar_t* value = _wgetenv(argv[2]);
    line(value != nullptr ? utf8(value) : "(unset)");
    return 0;
  }
  if (mode == "cwd") {
    wchar_t folder[MAX_PATH * 4] = {};
    GetCurrentDirectoryW(MAX_PATH * 4, folder);
    line(utf8(folder));
    return 0;
  }
  if (mode == "handle") {
    // Whether the handle of that number is open in this process.
    DWORD flags = 0;
    auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(arg.c_str(), nullptr, 10)));
    line(GetHandleInformation(handle, &flags) ? "open" : "closed");
    return 0;
  }
  if (mode == "print") {
    std::fwrite(arg.data(), 1, arg.size(), stdout);
    return 0;
  }
  if (mode == "hang") {
    line("started");
    Sleep(INFINITE);
  }
  if (mode == "leave" && count > 3) {
    // Starts "linger" with the same two arguments and ends at once, leaving it running.
    std::wstring line_text = L"\"" + std::wstring(argv[0]) + L"\" linger " + argv[2] + L" \"" + argv[3] + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(nullptr, line_text.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) return 3;
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return 0;
  }
  if (mode == "linger" && count > 3) {
    // Waits for the named event, then writes the file and ends.
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
    if (event == nullptr) return 4;
    WaitForSingleObject(event, INFINITE);
    HANDLE file = CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 5;
    CloseHandle(file);
    return 0;
  }
  if (mode == "interrupt") {
    // Sends Ctrl+C to its own console and reports whether the stop was set by it; the exit
    // status says: 0 set, 6 no console, 7 not set.
    vk::Stop paused("paused");
    vk::os::stop_on_interrupt(paused);
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return 6;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(static_cast<SOCKET>(paused.fd()), &set);
    return select(0, &set, nullptr, nullptr, nullptr) == 1 && paused.load() ? 0 : 7;
  }
  if (mode == "lock") {
    auto held = vk::os::lock(std::filesystem::path(std::wstring(argv[2])));
    line(held ? "locked" : held.error().text());
    if (held) Sleep(INFINITE);
    return 1;
  }
  return 2;
}
