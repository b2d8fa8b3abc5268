/*
 * Answers terminal queries by asking the standard error's descriptor, diverts standard output by
 * swapping descriptors, and passes SIGINT to the caller's `Stop` through one global pointer.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "os/system_error.h"
#include "os/terminal.h"

namespace vk::os {
namespace {

Stop* g_interrupted = nullptr;

void on_interrupt(int) { g_interrupted->store(true, std::memory_order_relaxed); }

}  // namespace

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::size_t stderr_columns() {
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

Result<std::FILE*> set_stdout_aside() {
  // Text still buffered would otherwise come out on standard error after the dup2.
  std::fflush(stdout);
  // Close-on-exec, so that no child inherits the caller's copy.
  int kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (kept < 0) return std::unexpected(system_error("fcntl"));
  std::FILE* stream = ::fdopen(kept, "w");
  if (stream == nullptr) {
    Error error = system_error("fdopen");
    ::close(kept);
    return std::unexpected(std::move(error));
  }
  // Last step that can fail, so every earlier error leaves descriptor 1 untouched.
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    Error error = system_error("dup2");
    std::fclose(stream);
    return std::unexpected(std::move(error));
  }
  return stream;
}

void stop_on_interrupt(Stop& stop) {
  // Set before sigaction, since the handler dereferences it unchecked.
  g_interrupted = &stop;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  // The first SIGINT restores the default action, so the second ends the process.
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

void text_in_utf8() {}

}  // namespace vk::os
