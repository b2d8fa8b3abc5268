// The strict JSON reader: whatever it accepts is written back and read again to the same value;
// whatever it refuses is refused with a printable message.
#include "base/json.h"
#include "base/text.h"
#include "fuzz/driver.h"
#include "fuzz/printable_check.h"

namespace vk::fuzz {

std::span<const std::string_view> dictionary() {
  static constexpr std::string_view words[] = {"{",    "}",     "[",      "]",     ",",  ":",      "\"",
                                               "\"a\":", "null", "true",  "false", "-0", "1e400", "\\u0000",
                                               "\\ud800", "\xEF\xBB\xBF", " \n", "\"k\":[", "{\"k\":"};
  return words;
}

void fuzz_one(std::span<const std::uint8_t> input) {
  std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  auto value = json::parse(text);
  if (!value) {
    expect_printable(value.error().text());
    return;
  }
  std::string written = json::write(*value);
  auto again = json::parse(written);
  check(again.has_value(), "what was written reads back");
  check(*again == *value, "the value read back is the same");
  check(json::write(*again) == written, "writing is stable");
}

}  // namespace vk::fuzz
