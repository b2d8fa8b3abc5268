// The operating system's random source.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace vk::os {

// Fills `out` with random bytes, or fails with the system's error.
Result<void> random_bytes(std::span<std::uint8_t> out);
// `count` random ASCII letters and digits.
Result<std::string> random_alnum(std::size_t count);

}  // namespace vk::os
