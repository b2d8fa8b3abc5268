// Named points at which a test can end the process as a power cut or kill -9 would.
#pragma once
#include <string_view>

namespace vk::os {

// Ends the process at once with SIGKILL when the test hooks are compiled in and the variable
// VOSKELIN_TEST_CRASH_AT names `point`; does nothing otherwise (always in a package).
void crash_point(std::string_view point);

}  // namespace vk::os
