// Requests to quit that reach this process while it waits on a child that stands in for it: noted
// instead of ending the process, and passed on where the terminal does not reach the child.
#pragma once

namespace vk::os {

// Whether `signal` asks a process to quit (SIGINT, SIGQUIT, SIGTERM, SIGHUP here).
bool quit_signal(int signal);

// While it lives, a quit request (SIGINT, SIGQUIT, SIGTERM or SIGHUP here; Ctrl+C, Ctrl+Break and
// the console's close, log-off and shut-down events on Windows, noted as SIGINT, SIGBREAK and
// SIGTERM) is noted instead of ending this process; a signal this process was started to ignore
// stays ignored, here and in the child. The handling before comes back on destruction. One at a
// time per process.
class QuitWatch {
 public:
  QuitWatch();
  ~QuitWatch();
  QuitWatch(const QuitWatch&) = delete;
  QuitWatch& operator=(const QuitWatch&) = delete;

  // From now on the requests that may reach this process alone (SIGTERM and SIGHUP here) go to
  // the process `child` too; one noted before it was known goes to it now, whichever it was: the
  // terminal did not send it to a child that did not exist.
  void started(int child);
  // The request noted so far, as a signal number; 0: none.
  int signal() const;
};

}  // namespace vk::os
