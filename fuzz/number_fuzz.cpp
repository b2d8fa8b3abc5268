// Version texts: what reads compares equal to itself written back part by part.
#include <string>

#include "base/version.h"
#include "fuzz/driver.h"
#include "fuzz/printable_check.h"

namespace vk::fuzz {

std::span<const std::string_view> dictionary() {
  static constexpr std::string_view words[] = {".", "0", "1", "9", "4294967295", "4294967296", "00", "-", "+", " "};
  return words;
}

void fuzz_one(std::span<const std::uint8_t> input) {
  std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  auto version = number(text);
  if (!version) {
    expect_printable(version.error().text());
    return;
  }
  check(text.size() <= 32, "a version text is at most 32 bytes");
  // Without leading zeros, and without a fourth part of 0: never longer than the text read.
  std::string written;
  for (std::size_t i = 0; i < (version->parts[3] == 0 ? 3 : 4); ++i) {
    written += (i == 0 ? "" : ".") + std::to_string(version->parts[i]);
  }
  auto again = number(written);
  check(again.has_value() && *again == *version, "the parts read back the same");
}

}  // namespace vk::fuzz
