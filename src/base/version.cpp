/*
 * Splits a text at its dots and converts the parts from left to right, stopping at the first bad
 * one.
 */
#include "base/version.h"

#include <vector>

namespace vk {

Result<VersionNumber> number(std::string_view text) {
  if (text.size() > 32) return fail("Неизвестный формат версии");
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = text.find('.', start);
    // For the last part `dot` is npos, and substr() cuts the huge count to the text's end.
    parts.push_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3 && parts.size() != 4) return fail("Неизвестный формат версии");

  VersionNumber version;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::uint64_t value = 0;
    for (char c : parts[i]) {
      if (c < '0' || c > '9') return fail("Некорректная версия");
    }
    if (parts[i].empty()) return fail("cannot parse integer from empty string");
    for (char c : parts[i]) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so the 64-bit value cannot overflow.
      if (value > UINT32_MAX) return fail("number too large to fit in target type");
    }
    version.parts[i] = static_cast<std::uint32_t>(value);
  }
  return version;
}

}  // namespace vk
