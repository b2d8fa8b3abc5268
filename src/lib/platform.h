// The game's executable per platform.
#pragma once
#include <string>
#include <string_view>

#include "base/error.h"

namespace vk {

// The executable's path relative to the game folder for "windows", "linux" or "mac";
// any other text fails with "Неизвестная платформа".
Result<std::string> binary(std::string_view platform);

}  // namespace vk
