// The signed release document as the launcher opens it. The first byte chooses between the
// bytes as they are (signature first) and the rest signed with the target's own key, so that
// mutations reach the document behind a valid signature too.
#include "base/signature.h"
#include "fuzz/driver.h"
#include "fuzz/printable_check.h"
#include "lib/feed.h"

namespace vk::fuzz {

std::span<const std::string_view> dictionary() {
  static constexpr std::string_view words[] = {"{", "}", "[", "]", ",", ":", "\"", "\"files\":[", "\"version\":",
                                               "\"linux\"", "\"stable\"", "\"1.0.0\"", "\"size\":"};
  return words;
}

void fuzz_one(std::span<const std::uint8_t> input) {
  static const auto keys = ed25519::generate();
  check(keys.has_value(), "a key pair");
  if (input.empty()) return;
  std::string_view rest(reinterpret_cast<const char*>(input.data()) + 1, input.size() - 1);
  std::string body(rest);
  if (input[0] & 1) {
    auto signature = ed25519::sign(keys->second, rest);
    body = std::string(signature.begin(), signature.end()) + body;
  }
  auto release = open_signed(keys->first, body, "linux", "stable");
  if (!release) expect_printable(release.error().text());
}

}  // namespace vk::fuzz
