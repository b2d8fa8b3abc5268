// A program started in the background, with its output in files, that a test can signal,
// kill and wait for. Killed and reaped by the destructor if it still runs.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vk::test {

class Child {
 public:
  // Starts argv[0] with this process's environment changed by `env`; stdout and stderr go to
  // the files `out` and `err` (created or truncated). Fails the test when it cannot start.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
        const std::filesystem::path& out, const std::filesystem::path& err);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number);
  // Waits for the end: the exit status, or 128 + the signal that ended it.
  int wait();
  // The status when it has ended, nullopt while it runs.
  std::optional<int> poll();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();
// Whether something accepts connections on 127.0.0.1:`port`.
bool port_open(int port);

}  // namespace vk::test
