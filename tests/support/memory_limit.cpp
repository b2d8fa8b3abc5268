/*
 * Limits a child process to its current address space plus an allowance and runs the test's code
 * there, so the parent keeps its own limits.
 */
#include "tests/support/memory_limit.h"

#include <sys/resource.h>

#include <fstream>

#include "tests/support/child.h"

namespace vk::test {
namespace {

// This process's address space in bytes, from /proc/self/status.
std::size_t address_space() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The value is in kB: "VmSize: 2048 kB" gives 2048 * 1024 = 2097152 bytes. stoull skips the
    // blanks and stops at the unit.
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
  return in_child(
      [extra] {
        rlimit limit{};
        // RLIMIT_AS caps the total, not the growth, so the present size is added.
        limit.rlim_cur = limit.rlim_max = address_space() + extra;
        return ::setrlimit(RLIMIT_AS, &limit) == 0;
      },
      body);
}

}  // namespace vk::test
