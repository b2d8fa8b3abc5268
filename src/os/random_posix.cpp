/*
 * Fills buffers from getrandom and turns such bytes into text, random_alnum drawing blocks through
 * random_bytes until enough characters are accepted.
 */
#include <sys/random.h>

#include <cerrno>

#include "os/random.h"
#include "os/system_error.h"

namespace vk::os {

Result<void> random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may deliver fewer bytes than asked, so each call continues at `filled`.
    ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error("getrandom"));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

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
