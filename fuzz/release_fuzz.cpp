// The release document: what reads is validated, written back and read again to the same
// release; what does not read is refused with a printable message.
#include "fuzz/driver.h"
#include "fuzz/printable_check.h"
#include "lib/release.h"

namespace vk::fuzz {

std::span<const std::string_view> dictionary() {
  static constexpr std::string_view words[] = {
      "{", "}", "[", "]", ",", ":", "\"", "\"platform\":", "\"channel\":", "\"version\":", "\"files\":[",
      "\"path\":", "\"hash\":", "\"chunks\":[", "\"objects\":[", "\"size\":", "{\"size\":1,\"hash\":\"\"}",
      "\"linux\"", "\"stable\"", "\"1.0.0\"", "\"voskelin.x86_64\"", "4294967296", "0"};
  return words;
}

void fuzz_one(std::span<const std::uint8_t> input) {
  std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  auto release = Release::read(text);
  if (!release) {
    expect_printable(release.error().text());
    return;
  }
  auto valid = release->validate("linux", "stable");
  if (!valid) expect_printable(valid.error().text());
  auto again = Release::read(release->write());
  check(again.has_value(), "what was written reads back");
  check(*again == *release, "the release read back is the same");
}

}  // namespace vk::fuzz
