// The system's random source on Windows: BCryptGenRandom with the system's preferred generator.
#include "os/wide_win32.h"

#include <bcrypt.h>

#include <algorithm>

#include "os/random.h"

namespace vk::os {

Result<void> random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ULONG step = static_cast<ULONG>(std::min<std::size_t>(out.size(), 1u << 30));
    NTSTATUS status = BCryptGenRandom(nullptr, out.data(), step, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return std::unexpected(windows_error("BCryptGenRandom", {}, RtlNtStatusToDosError(status)));
    out = out.subspan(step);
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
