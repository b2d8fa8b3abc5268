// The usage store "usage.json", read from disk as the launcher reads it: a record that loads is
// saved and loads again the same.
#include <filesystem>
#include <fstream>

#include "fuzz/driver.h"
#include "usage/store.h"

namespace vk::fuzz {

std::span<const std::string_view> dictionary() {
  static constexpr std::string_view words[] = {
      "{", "}", "[", "]", ",", ":", "\"client\":", "\"pending\":[", "\"id\":", "\"at\":", "\"kind\":",
      "\"os\":", "\"version\":", "\"elapsed\":", "\"amount\":", "\"label\":", "\"00000000000000000000000000000000\"",
      "86400", "86401", "\"play\""};
  return words;
}

void fuzz_one(std::span<const std::uint8_t> input) {
  const std::filesystem::path& dir = scratch_folder();
  std::filesystem::path file = dir / "usage.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  auto record = usage::load(file);
  if (!record) return;
  check(usage::save(file, *record).has_value(), "a loaded record saves");
  auto again = usage::load(file);
  check(again.has_value() && *again == *record, "the record saved loads back the same");
}

}  // namespace vk::fuzz
