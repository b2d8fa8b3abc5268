// The state file "state.json" of a channel folder, read from disk as the launcher reads it.
#include <filesystem>
#include <fstream>

#include "fuzz/driver.h"
#include "fuzz/printable_check.h"
#include "lib/state.h"

namespace vk::fuzz {

std::span<const std::string_view> dictionary() {
  static constexpr std::string_view words[] = {"[", "]", "{", "}", ",", ":", "null", "\"1.0.0\"", "\"current\":",
                                               "\"previous\":", "\"newest\":", "-repair-", "\"1.0.0-repair-ab\""};
  return words;
}

void fuzz_one(std::span<const std::uint8_t> input) {
  const std::filesystem::path& dir = scratch_folder();
  // The stream is a temporary that ends with this statement, so the file is flushed and closed
  // before State::load opens it; trunc drops what a longer earlier input left.
  std::ofstream(dir / "state.json", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  auto state = State::load(dir);
  if (!state) {
    expect_printable(state.error().text());
    return;
  }
  // The loaded state replaces the raw input in the same file, so the second load sees only what
  // write() produced.
  std::ofstream(dir / "state.json", std::ios::binary | std::ios::trunc) << state->write();
  auto again = State::load(dir);
  check(again.has_value() && *again == *state, "the state written reads back the same");
}

}  // namespace vk::fuzz
