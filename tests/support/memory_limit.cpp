#include "tests/support/memory_limit.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace vk::test {
namespace {

// This process's address space in bytes, from /proc/self/status.
std::size_t address_space() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

}  // namespace

bool limits_work() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return true;
#endif
}

std::optional<std::string> within_address_space(std::size_t extra, const std::function<std::string()>& body) {
  int pipe[2];
  if (::pipe(pipe) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return std::nullopt;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe[0]);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = address_space() + extra;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    std::string result = body();
    for (std::string_view rest = result; !rest.empty();) {
      ssize_t n = ::write(pipe[1], rest.data(), rest.size());
      if (n <= 0) ::_exit(4);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(pipe[1]);
  if (pid < 0) {
    ::close(pipe[0]);
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return std::nullopt;
  }
  std::string result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return result;
}

}  // namespace vk::test
