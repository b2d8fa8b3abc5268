// Child processes: start a program with arguments, a working directory and added environment
// variables, and wait for how it ended.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "os/handle.h"

namespace vk::os {

struct Command {
  std::filesystem::path program;       // run as given, never looked up in PATH
  std::vector<std::string> arguments;  // after the program's own name
  std::filesystem::path directory;     // working directory; empty keeps this process's own
  // Set in the child on top of the inherited environment, replacing a variable of the same name.
  std::vector<std::pair<std::string, std::string>> environment;
  // Starts the child in a process group of its own, so that signals sent to the launcher's group
  // (Ctrl-C in a terminal) do not reach it.
  bool own_group = false;
  // When set, the handle that becomes the child's standard output; its standard input and error
  // are then the null device.
  Handle output = kNoHandle;
  // Starts the child with this process's ignored signals and signal mask instead of the
  // defaults: for a copy of the launcher itself, which must run as the launcher was started.
  bool inherit_signals = false;
  // Follows every process the child starts, and those they start, wherever they go (a child
  // that leaves its parent's group or outlives it too): Process::wait() still tells how the
  // child itself ended, and Process::wait_all() returns once every one of them has ended. For
  // the game, whose folder must not change while any of its processes runs. Not together with
  // `output` or `inherit_signals`.
  bool follow_descendants = false;
};

// How a process ended.
struct Exit {
  std::uint32_t code = 0;  // its exit status, or 128 + the signal number when a signal killed it
  int signal = 0;          // the signal that killed it; 0 when it exited
  bool operator==(const Exit&) const = default;
};

// Whether `signal` is a fault of the program itself (SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGABRT,
// SIGSYS, SIGTRAP) rather than a request from outside to end it.
bool fault_signal(int signal);

// Ends this process by `signal`, as its default action does but without a core file (a quit is
// no crash to keep); the standard streams are flushed first.
[[noreturn]] void end_by(int signal);

// The command names of this process's children that still run, whichever of its threads
// started them; a child that has ended but is not yet waited for is left out. A command name is
// the program's file name cut to 15 bytes. Empty where the system does not tell.
std::vector<std::string> running_children();

// A started child process. The child inherits only the standard input, output and error (every
// other descriptor of the launcher is closed in it), default signal handling and an empty mask
// (unless `inherit_signals`).
class Process {
 public:
  // Starts `command`. A program that cannot be run (missing, not executable, bad working
  // directory) fails here with the system's error, never as an exit code.
  static Result<Process> start(const Command& command);

  Process(Process&& other) noexcept : pid_(other.pid_), handle_(other.handle_), job_(other.job_) {
    other.pid_ = -1;
    other.handle_ = kNoHandle;
    other.job_ = kNoHandle;
  }
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  // Waits for a child that was never waited for, so that none is left behind.
  ~Process();

  // Blocks until the child has ended; once only.
  Result<Exit> wait();
  // After wait(): blocks until every process that the child started has ended too, with
  // Command::follow_descendants; returns at once without it.
  Result<void> wait_all();
  // The child's process id; -1 once it was waited for.
  int pid() const { return pid_; }

 private:
  friend Result<std::string> output_of(Command command, std::size_t limit, std::chrono::seconds time);
  explicit Process(int pid, Handle handle = kNoHandle, Handle job = kNoHandle)
      : pid_(pid), handle_(handle), job_(job) {}
  // start() with Command::follow_descendants, where the system has no job object to hold them,
  // and how the child ended as the process that follows them tells it on `pipe`.
  static Result<Process> start_following(const Command& command);
  static Result<Exit> followed_exit(Handle pipe);
  int pid_;
  // Where the system names processes by handles (Windows): the child's own, and the job object
  // that holds it and whatever it starts. Here, with Command::follow_descendants, `handle_` is
  // the pipe on which the process that follows the child's descendants (`pid_`) tells of the
  // child's end.
  Handle handle_;
  Handle job_;
};

// Whether a program file that begins with `head` (its first 64 bytes, or all of a shorter file)
// is one this system runs itself: a script ("#!") or a program of this system's own format
// and processor.
bool runs_here(std::string_view head);

// Runs `command` and returns what it printed on its standard output once it exited with status
// 0; its standard input and error are the null device. Fails with "PROGRAM printed more than LIMIT
// bytes", "PROGRAM did not end within N s" (the child is killed in both cases and waited for),
// "PROGRAM exited with status N", or the error of starting it. It runs in a process group of its
// own, and nothing it started there outlives the call.
Result<std::string> output_of(Command command, std::size_t limit, std::chrono::seconds time);

}  // namespace vk::os
