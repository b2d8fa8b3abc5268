// The check of a build's files by their chunks: every damaged byte is found, with its file's path,
// wherever it lies, and every damaged file is named.
#include "lib/verify.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/pool.h"
#include "tests/support/release_builder.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

std::string bytes_of(unsigned seed, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 131 + (i >> 9));
  return out;
}

// The asset of `bytes` cut into chunks of `chunk` bytes (none when `chunk` is 0).
Asset asset_of(const std::string& path, const std::string& bytes, std::size_t chunk) {
  Asset asset{path, digest(bytes), {}, {}, bytes.size()};
  for (std::size_t at = 0; chunk > 0 && at < bytes.size(); at += chunk) {
    const std::string piece = bytes.substr(at, chunk);
    asset.chunks.push_back({static_cast<std::uint32_t>(piece.size()), digest(piece)});
  }
  return asset;
}

TEST(Verify, EveryDamagedByteIsFoundByItsChunkWithItsFilesPath) {
  // 10,000 chunks of 1 KiB: more than one piece of the check; one chunk; none.
  const std::string large = bytes_of(1, 10'000 * 1024), one = bytes_of(2, 70'000), none = bytes_of(3, 5000);
  Release release;
  release.files = {asset_of("large.pak", large, 1024), asset_of("data/one", one, one.size()),
                   asset_of("data/none", none, 0), asset_of("empty", "", 0)};
  struct Case {
    std::size_t file;
    std::size_t at;  // the byte flipped; npos: intact
  };
  const Case cases[] = {{0, std::string::npos}, {0, 0},       {0, large.size() / 2},
                        {0, 4 << 20},          {0, (4 << 20) - 1}, {0, large.size() - 1},
                        {1, 0},                {1, one.size() - 1}, {2, 2500}};
  Pool workers(4);
  for (const Case& c : cases) {
    test::TempDir dir;
    std::vector<test::GameFile> files{{"large.pak", large}, {"data/one", one}, {"data/none", none}, {"empty", ""}};
    if (c.at != std::string::npos) files[c.file].bytes[c.at] ^= 0x20;
    test::make_game(dir.path(), files);
    auto checked = verify(dir.path(), release, workers);
    const std::string name = release.files[c.file].path + " at " + std::to_string(c.at);
    if (c.at == std::string::npos) {
      EXPECT_TRUE(checked) << checked.error().text();
      continue;
    }
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().text(), "Повреждён файл " + release.files[c.file].path) << name;
    EXPECT_EQ(checked.error().named(), std::vector<std::string>{release.files[c.file].path}) << name;
  }
}

TEST(Verify, NamesEveryDamagedFileTheFirstInTheReleasesOrderInTheText) {
  const std::string a = bytes_of(4, 9 << 20), b = bytes_of(5, 3000), c = bytes_of(6, 1 << 20);
  Release release;
  release.files = {asset_of("a", a, 65536), asset_of("b", b, 1000), asset_of("c", c, 100'000),
                   asset_of("d", "d", 1), asset_of("e", "e", 1)};
  test::TempDir dir;
  test::make_game(dir.path(), {{"a", a}, {"b", b + "x"}, {"c", c.substr(1)}, {"d", "X"}, {"e", "e"}});
  // The last file, the largest, is taken first; the first named is still the first in order.
  std::swap(release.files[0], release.files[4]);
  auto checked = verify(dir.path(), release);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "Повреждён файл b");
  EXPECT_EQ(checked.error().named(), (std::vector<std::string>{"b", "c", "d"}));
  std::filesystem::remove(dir / "b");
  checked = verify(dir.path(), release);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "Нет файла b: open " + (dir / "b").string() + ": No such file or directory");
  EXPECT_EQ(checked.error().named(), (std::vector<std::string>{"b", "c", "d"}));
}

// One thread reads file after file with the same scratch: a file found longer or shorter than its
// asset (it changed after its size was looked at) leaves nothing behind for the next one.
TEST(Verify, AFileOfAnotherSizeLeavesTheScratchCleanForTheNext) {
  test::TempDir dir;
  const std::string good = bytes_of(4, 3000);
  const Asset asset = asset_of("good", good, 0);
  test::make_game(dir.path(), {{"good", good}, {"longer", good + "x"}, {"shorter", good.substr(1)}});
  std::vector<std::uint8_t> buffer;
  Sha256 sha;
  for (const char* other : {"longer", "shorter"}) {
    SCOPED_TRACE(other);
    auto file = os::File::open(dir.path() / other, os::File::Mode::read);
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_FALSE(holds_whole(*file, asset, buffer, sha));
    auto next = os::File::open(dir.path() / "good", os::File::Mode::read);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_TRUE(holds_whole(*next, asset, buffer, sha));
  }
}

}  // namespace
}  // namespace vk
