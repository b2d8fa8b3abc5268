/*
 * Picks the game executable's path by exact, case-sensitive match, so "Windows" or an empty name
 * fails.
 */
#include "lib/platform.h"

namespace vk {

Result<std::string> binary(std::string_view platform) {
  if (platform == "windows") return "voskelin.exe";
  if (platform == "linux") return "voskelin.x86_64";
  if (platform == "mac") return "voskelin.app/Contents/MacOS/Воскелин";
  return fail("Неизвестная платформа");
}

}  // namespace vk
