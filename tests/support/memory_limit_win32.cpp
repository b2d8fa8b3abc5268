// Address-space limits of a child process are not arranged on Windows: the tests that need them
// are skipped there (limits_work() is false), as under the sanitizer.
#include "tests/support/memory_limit.h"

#include <gtest/gtest.h>

namespace vk::test {

std::optional<std::string> within_address_space(std::size_t, const std::function<std::string()>&) {
  ADD_FAILURE() << "address-space limits are not arranged on Windows";
  return std::nullopt;
}

bool limits_work() { return false; }

}  // namespace vk::test
