// Quit signals noted while a child stands in for this process.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include "os/quit.h"

namespace vk::os {
namespace {

// The child, for the signal handler: 0 before it started.
std::atomic<pid_t> g_child{0};
// The last quit signal this process received while it hands off; 0: none.
std::atomic<int> g_quit{0};

static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

constexpr std::array<int, 4> kQuitSignals = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// The handling before the watch, per signal of kQuitSignals.
std::array<struct sigaction, 4> g_previous{};

extern "C" void note_quit(int signal) {
  int saved = errno;
  g_quit.store(signal);
  // Ctrl-C and Ctrl-\ reach the child from the terminal itself; a log-out or a closed terminal
  // may reach only this process.
  if (pid_t child = g_child.load(); child > 0 && (signal == SIGTERM || signal == SIGHUP)) {
    ::kill(child, signal);
  }
  errno = saved;
}

}  // namespace

bool quit_signal(int signal) { return std::find(kQuitSignals.begin(), kQuitSignals.end(), signal) != kQuitSignals.end(); }

QuitWatch::QuitWatch() {
  g_child.store(0);
  g_quit.store(0);
  struct sigaction note {};
  note.sa_handler = note_quit;
  sigemptyset(&note.sa_mask);
  note.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kQuitSignals.size(); ++i) {
    ::sigaction(kQuitSignals[i], nullptr, &g_previous[i]);
    if (g_previous[i].sa_handler != SIG_IGN) ::sigaction(kQuitSignals[i], &note, nullptr);
  }
}

QuitWatch::~QuitWatch() {
  for (std::size_t i = 0; i < kQuitSignals.size(); ++i) ::sigaction(kQuitSignals[i], &g_previous[i], nullptr);
  g_child.store(0);
}

void QuitWatch::started(int child) {
  g_child.store(child);
  if (int signal = g_quit.load(); signal != 0) ::kill(child, signal);
}

int QuitWatch::signal() const { return g_quit.load(); }

}  // namespace vk::os
