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

}  // namespace vk::os
