// Console control events noted while a child stands in for this process, on Windows.
#include "os/wide_win32.h"

#include <atomic>
#include <csignal>

#include "os/quit.h"

namespace vk::os {
namespace {

// The last request noted while the watch lives, as a signal number; 0: none.
std::atomic<int> g_quit{0};

// Ends the child as the request would have ended it, where Windows delivers it to this process alone.
void pass_on(DWORD child) {
  OwnedHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, child));
  if (process) TerminateProcess(process.get(), STATUS_CONTROL_C_EXIT);
}

BOOL WINAPI note_quit(DWORD event) {
  // Ctrl+C, Ctrl+Break and the console's closing reach every process on the console, the child
  // too: only the noting is left to do here.
  int signal = event == CTRL_C_EVENT ? SIGINT : event == CTRL_BREAK_EVENT ? SIGBREAK : SIGTERM;
  g_quit.store(signal);
  return TRUE;
}

}  // namespace

bool quit_signal(int signal) { return signal == SIGINT || signal == SIGBREAK || signal == SIGTERM; }

QuitWatch::QuitWatch() {
  g_quit.store(0);
  SetConsoleCtrlHandler(note_quit, TRUE);
}

QuitWatch::~QuitWatch() {
  SetConsoleCtrlHandler(note_quit, FALSE);
}

void QuitWatch::started(int child) {
  if (g_quit.load() != 0) pass_on(static_cast<DWORD>(child));
}

int QuitWatch::signal() const { return g_quit.load(); }

}  // namespace vk::os
