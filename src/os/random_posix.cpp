/*
 * Fills a buffer from getrandom in a loop, since one call may return fewer bytes than asked or be
 * interrupted before giving any.
 */
#include <sys/random.h>

#include <cerrno>

#include "os/random.h"
#include "os/system_error.h"

namespace vk::os {

Result<void> random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error("getrandom"));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace vk::os
