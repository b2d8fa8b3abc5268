/*
 * Compares the point's name with an environment variable and kills the process by a signal nothing
 * can catch.
 */
#include "os/crash_point.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "base/config.h"

namespace vk::os {

void crash_point(std::string_view point) {
  if constexpr (config::test_hooks) {
    const char* wanted = std::getenv("VOSKELIN_TEST_CRASH_AT");
    if (wanted != nullptr && point == wanted) ::kill(::getpid(), SIGKILL);
  }
}

}  // namespace vk::os
