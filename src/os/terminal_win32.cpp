// The process's standard streams on Windows: the console, its width, and keeping the standard
// output for one writer.
#include "os/wide_win32.h"

#include <fcntl.h>
#include <io.h>

#include <atomic>

#include "os/terminal.h"

namespace vk::os {
namespace {

Stop* g_interrupted = nullptr;
std::atomic<bool> g_once{false};

BOOL WINAPI on_interrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  // The second one takes the default way: the process ends.
  if (g_once.exchange(true)) return FALSE;
  g_interrupted->store(true, std::memory_order_relaxed);
  return TRUE;
}

}  // namespace

bool stderr_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::size_t stderr_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 80;
  int width = info.srWindow.Right - info.srWindow.Left + 1;
  return width > 0 ? static_cast<std::size_t>(width) : 80;
}

Result<std::FILE*> set_stdout_aside() {
  std::fflush(stdout);
  int kept = _dup(_fileno(stdout));
  if (kept < 0) return std::unexpected(system_error("dup"));
  // Not inherited, so that no child gets the caller's copy.
  SetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(kept)), HANDLE_FLAG_INHERIT, 0);
  std::FILE* stream = _fdopen(kept, "wb");
  if (stream == nullptr) {
    Error error = system_error("fdopen");
    _close(kept);
    return std::unexpected(std::move(error));
  }
  if (_dup2(_fileno(stderr), _fileno(stdout)) != 0) {
    Error error = system_error("dup2");
    std::fclose(stream);
    return std::unexpected(std::move(error));
  }
  // Children get the standard handles of the process, not the C library's descriptors.
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
  return stream;
}

void stop_on_interrupt(Stop& stop) {
  g_interrupted = &stop;
  g_once.store(false);
  SetConsoleCtrlHandler(on_interrupt, TRUE);
}

void text_in_utf8() { SetConsoleOutputCP(CP_UTF8); }

}  // namespace vk::os
