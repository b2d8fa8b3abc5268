// Runs a real program to its end and collects what it wrote.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vk::test {

struct Finished {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;  // everything written to stdout
  std::string err;  // everything written to stderr
};

struct Launch {
  std::vector<std::string> argv;
  // Variables to set (a value) or remove (nullopt) in a copy of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  std::string input;  // written to its stdin, which is then closed
  // stderr goes to a pseudo-terminal (raw, 80 columns) instead of a pipe, so that the program
  // sees a terminal there; Finished::err holds what it wrote to it.
  bool terminal_stderr = false;
  // Background only: the program leads a process group of its own, like a job a shell started.
  bool own_group = false;
};

// Starts the program, waits for it and returns its status and output; fails the test when it
// cannot be started.
Finished run(const Launch& launch);
// Shorthand: `argv` with this process's environment plus `env` ("NAME=value" entries).
Finished run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// A program running beside the test, its stdout and stderr going to files. The destructor
// kills it (SIGKILL; with Launch::own_group its whole group) and reaps it when it still runs.
class Background {
 public:
  // Starts the program; fails the test when it cannot be started.
  Background(const Launch& launch, const std::filesystem::path& out, const std::filesystem::path& err);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  int pid() const { return pid_; }
  void signal(int number) const;
  // Sends `number` to its whole process group (Launch::own_group), as a terminal's Ctrl-C does.
  void signal_group(int number) const;
  // Waits for the end: the exit status, or 128 + the signal that ended it.
  int wait();
  // Waits up to `seconds` for the end; the status, or nullopt when it still runs.
  std::optional<int> wait(double seconds);
  // The status when it has ended, nullopt while it runs.
  std::optional<int> poll();

 private:
  int pid_ = -1;
  bool own_group_ = false;
  std::optional<int> status_;
};

// The environment of this process changed by `changes`, as "NAME=value" strings.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes);

}  // namespace vk::test
