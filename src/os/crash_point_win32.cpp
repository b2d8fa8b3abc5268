#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>

#include "base/config.h"
#include "os/crash_point.h"

namespace vk::os {

void crash_point(std::string_view point) {
  if constexpr (config::test_hooks) {
    const char* wanted = std::getenv("VOSKELIN_TEST_CRASH_AT");
    // As a kill does: nothing of the process runs after this, no destructor, no flush.
    if (wanted != nullptr && point == wanted) TerminateProcess(GetCurrentProcess(), 128 + 9);
  }
}

}  // namespace vk::os
