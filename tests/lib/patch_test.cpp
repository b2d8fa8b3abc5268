// Patches between versions of a file: made, then applied as their bytes arrive, straight into
// the result's mapped file, checked against their listed size and hash.
#include <gtest/gtest.h>

#include <functional>

#include "base/digest.h"
#include "lib/patch.h"
#include "os/file.h"
#include "os/map.h"
#include "tests/support/splitmix.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

// The span only points into `s`, so the text behind it must outlive every use of the span.
std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Applies `patch` (listed as `size` and `hash`) to `reference`, in pieces of `piece` bytes, into
// a file of `result_size` bytes mapped for writing; the result's text or the error.
Result<std::string> apply(const test::TempDir& dir, std::string_view reference, std::string_view patch,
                          std::uint64_t size, const Hash& hash, std::size_t result_size, std::size_t piece) {
  // Calls within one test share this path, so each sets the file's length anew before mapping it:
  // the mapping has to lie within the file.
  auto file = os::File::open(dir / "result", os::File::Mode::read_write);
  if (!file) return std::unexpected(file.error());
  VK_TRY(file->truncate(result_size));
  VK_TRY_ASSIGN(os::Mapping mapping, os::Mapping::of(*file, result_size, true));
  {
    // The decoder writes into the mapping itself and keeps no result of its own to hand back. The
    // inner block ends its life before the mapped bytes are read.
    patch::Decoder decoder(bytes(reference), mapping.bytes(), size, hash);
    // `substr` shortens the last piece: a patch of 2000 bytes in pieces of 977 arrives as 977, 977
    // and 46. `piece` must not be 0, or `at` would never advance.
    for (std::size_t at = 0; at < patch.size(); at += piece) {
      VK_TRY(decoder.add(bytes(patch.substr(at, piece))));
      EXPECT_LE(decoder.produced(), result_size);
    }
    // A patch that stops early can only be told here, since `add` cannot know that no more bytes
    // will come.
    VK_TRY(decoder.finish());
  }
  // Copied out because the mapping ends with this function.
  return std::string(reinterpret_cast<const char*>(mapping.bytes().data()), result_size);
}

TEST(Patch, MakesEachChangeFromTheEarlierFileAndIsSmall) {
  test::TempDir dir;
  const std::string before = test::splitmix(1, 3 << 20);
  using Change = std::function<std::string(std::string)>;
  // Each change takes its string by value, so `before` stays whole for the next case and for use
  // as the reference.
  struct Case {
    const char* name;
    Change change;
  } cases[] = {
      {"a changed byte", [](std::string s) { return s.replace(1'500'000, 1, 1, 'q'); }},
      {"an insert", [](std::string s) { return s.insert(700'000, test::splitmix(2, 5000)); }},
      {"a truncation", [](std::string s) { return s.substr(0, 2'000'000); }},
      {"a cut in the middle", [](std::string s) { return s.erase(1'000'000, 600'000); }},
      {"grown at the end", [](std::string s) { return s + test::splitmix(3, 100'000); }},
      {"moved halves", [](std::string s) { return s.substr(1 << 20) + s.substr(0, 1 << 20); }},
  };
  for (const auto& c : cases) {
    const std::string after = c.change(before);
    auto made = patch::make(bytes(before), bytes(after));
    ASSERT_TRUE(made) << c.name << ": " << made.error().text();
    // What is new costs its own bytes; the rest of the file a few.
    EXPECT_LT(made->size(), 120'000u) << c.name;
    // The first size exceeds the limit just checked, so the whole patch arrives in one call; 977
    // cuts it at places unrelated to its contents.
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{977}}) {
      auto result = apply(dir, before, *made, made->size(), Hash(digest(*made)), after.size(), piece);
      ASSERT_TRUE(result) << c.name << ": " << result.error().text();
      // Compared inside EXPECT_TRUE so that a failure doesn't print megabytes of noise.
      EXPECT_TRUE(*result == after) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(Patch, RefusesWhatIsNotThePatchListedOrMakesAnotherFile) {
  test::TempDir dir;
  const std::string before = test::splitmix(4, 1 << 20);
  std::string after = before;
  after.replace(300'000, 10, "0123456789");
  const std::string made = *patch::make(bytes(before), bytes(after));
  const Hash hash = digest(made);
  std::string damaged = made;
  // Flipping one bit surely changes the byte and keeps the length, so the listed size still
  // matches.
  damaged[damaged.size() / 2] ^= 0x40;
  std::string other_reference = before;
  // Byte 5 lies outside the ten bytes replaced at 300'000, so the result needs it from the
  // reference.
  other_reference[5] ^= 1;
  // Size, hash and result length are given apart from the patch, so that a case can make one of
  // them wrong alone. `error` is only the start of the expected text.
  struct Case {
    const char* name;
    std::string reference, patch;
    std::uint64_t size;
    Hash hash;
    std::size_t result_size;
    std::string error;
  } cases[] = {
      {"a byte changed on the way", before, damaged, made.size(), hash, after.size(), "Повреждён патч"},
      {"shorter than listed", before, made.substr(0, made.size() - 1), made.size(), hash, after.size(),
       "Повреждён патч: the patch is shorter than listed"},
      {"longer than listed", before, made + "x", made.size(), hash, after.size(),
       "Повреждён патч: the patch is longer than listed"},
      {"another hash", before, made, made.size(), Hash(digest(std::string_view("x"))), after.size(),
       "Повреждён патч: the patch's SHA-256 differs"},
      {"a result longer than the file", before, made, made.size(), hash, after.size() - 1, "Повреждён патч"},
      {"a result shorter than the file", before, made, made.size(), hash, after.size() + 1,
       "Повреждён патч: the result is shorter than the file"},
  };
  for (const auto& c : cases) {
    auto result = apply(dir, c.reference, c.patch, c.size, c.hash, c.result_size, 4096);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().text().starts_with(c.error)) << c.name << ": " << result.error().text();
  }
  // A damaged reference decodes to another file, which only its check can tell.
  auto other = apply(dir, other_reference, made, made.size(), hash, after.size(), 4096);
  // Decoding succeeds because the listed size and hash describe the patch, which is intact, and
  // not the reference it is applied to.
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_FALSE(*other == after);
}

}  // namespace
}  // namespace vk
