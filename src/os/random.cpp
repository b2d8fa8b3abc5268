// Random names from the system's random source, the same on every system.
#include "os/random.h"

#include <cstdint>
#include <string_view>

namespace vk::os {

Result<std::string> random_alnum(std::size_t count) {
  static constexpr std::string_view alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  while (out.size() < count) {
    std::uint8_t bytes[32];
    VK_TRY(random_bytes(bytes));
    for (std::uint8_t b : bytes) {
      // 62 * 4 = 248: bytes from 248 on would bias the choice and are skipped.
      if (b < 248 && out.size() < count) out.push_back(alphabet[b % 62]);
    }
  }
  return out;
}

}  // namespace vk::os
