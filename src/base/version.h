// Version texts: "1.4.0" or "1.4.0.2", read into four unsigned 32-bit parts.
#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace vk {

struct VersionNumber {
  std::array<std::uint32_t, 4> parts{};
  // Part by part from the first; the first difference decides.
  auto operator<=>(const VersionNumber&) const = default;
};

// Fails with "Неизвестный формат версии" (over 32 bytes, not 3 or 4 parts), "Некорректная
// версия" (a part with a non-digit) or the integer conversion's message (empty or too large).
Result<VersionNumber> number(std::string_view text);

}  // namespace vk
