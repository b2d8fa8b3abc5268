/*
 * Turns hexadecimal text into bytes and back, two digits to a byte with the high half first.
 * decode() takes letters of either case and stops at the first bad digit, while encode() writes
 * lowercase, so a round trip can change the case of the text.
 */
#include "base/hex.h"

#include <fmt/format.h>

namespace vk::hex {
namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string describe(char c) {
  auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return fmt::format("'{}'", c);
  // A line feed is shown as '\x0a', which keeps the message printable ASCII.
  return fmt::format("'\\x{:02x}'", byte);
}

}  // namespace

Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("Odd number of digits");
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = digit_value(text[i]);
    int low = digit_value(text[i + 1]);
    if (high < 0) return fail(fmt::format("Invalid character {} at position {}", describe(text[i]), i));
    if (low < 0) return fail(fmt::format("Invalid character {} at position {}", describe(text[i + 1]), i + 1));
    // For "a3", high is 10 and low is 3: 160 | 3 gives 163.
    out[i / 2] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

std::string encode(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace vk::hex
