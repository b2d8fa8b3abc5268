// The check of staged files behind their writer: only a file read back whole with its asset's
// size and digest counts as checked; everything else is left to the final check.
#include "lib/install/check_behind.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/digest.h"
#include "os/folder.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

Asset asset_of(const std::string& path, const std::string& bytes) {
  Asset asset;
  asset.path = path;
  asset.hash = digest(bytes);
  asset.size = bytes.size();
  return asset;
}

std::string bytes_of(char seed, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 131 + (i >> 9));
  return out;
}

// Appends `bytes` to the file as staging writes it.
void append(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(CheckBehind, OnlyAFileReadBackWholeWithItsSizeAndDigestCounts) {
  test::TempDir dir;
  const std::string good = bytes_of(1, 3'000'000), other = bytes_of(2, 500'000);
  Release release;
  release.files = {asset_of("written", good),  asset_of("damaged", good), asset_of("longer", other),
                   asset_of("shorter", other), asset_of("whole", other),  asset_of("wrong whole", other),
                   asset_of("missing", other), asset_of("a/link", other), asset_of("empty", "")};
  auto folder = os::Folder::open(dir.path());
  ASSERT_TRUE(folder.has_value());
  test::write_file(dir / "whole", other);
  test::write_file(dir / "wrong whole", bytes_of(3, 500'000));
  test::write_file(dir / "target", other);
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_symlink(dir / "target", dir / "a/link");

  CheckBehind behind(*folder, release);
  for (std::size_t whole : {4, 5, 6, 7}) behind.whole(whole);
  // Written in pieces, as staging writes: each piece told once it is in place, after a prefix
  // kept from an earlier attempt.
  auto stage = [&](std::size_t index, const std::string& bytes, std::size_t kept = 0) {
    const auto path = dir / release.files[index].path;
    append(path, bytes.substr(0, kept));
    behind.writing(index, kept);
    for (std::size_t at = kept; at < bytes.size(); at += 700'001) {
      append(path, bytes.substr(at, 700'001));
      behind.wrote(std::min(bytes.size(), at + 700'001));
    }
    behind.done();
  };
  stage(0, good, 1'000'000);
  std::string damaged = good;
  damaged[2'500'000] ^= 1;
  stage(1, damaged);
  stage(2, other + "x");
  stage(3, other.substr(0, other.size() - 1));
  stage(8, "");
  const std::vector<bool> checked = behind.finish_all();
  EXPECT_EQ(checked, (std::vector<bool>{true, false, false, false, true, false, false, false, true}));
}

// A file whose path another file needs as a folder is removed by staging that one, and the other
// way round: neither counts, however well it read back. On a file system that ignores case the
// folder may be named in other letters ("DATA/x" removes "data").
TEST(CheckBehind, NeitherAFileNorThoseBelowItCountWhenItsPathIsAlsoAFolder) {
  test::TempDir dir;
  const std::string bytes = bytes_of(4, 1000);
  Release release;
  release.files = {asset_of("d", bytes),    asset_of("e", bytes),      asset_of("d/x/y", bytes), asset_of("e2/x", bytes),
                   asset_of("data", bytes), asset_of("DATA/x", bytes), asset_of("Äb", bytes),    asset_of("äB/c", bytes)};
  for (const char* path : {"d", "e", "e2/x", "data", "DATA/x", "Äb", "äB/c"}) test::write_file(dir / path, bytes);
  auto folder = os::Folder::open(dir.path());
  ASSERT_TRUE(folder.has_value());
  CheckBehind behind(*folder, release);
  for (std::size_t whole : {0, 1, 3, 4, 5, 6, 7}) behind.whole(whole);
  std::filesystem::remove(dir / "d");
  test::write_file(dir / "d/x/y", bytes);
  behind.whole(2);
  EXPECT_EQ(behind.finish_all(), (std::vector<bool>{false, true, false, true, false, false, false, false}));
}

// Finishing reads no file it has not begun: what is left is for the final check, and nothing
// damaged is ever counted however far the thread got.
TEST(CheckBehind, FinishingLeavesWhatWasNotBegun) {
  test::TempDir dir;
  Release release;
  for (int i = 0; i < 50; ++i) {
    const std::string name = fmt::format("f{}", i);
    const std::string bytes = bytes_of(static_cast<char>(i), 200'000);
    release.files.push_back(asset_of(name, bytes));
    test::write_file(dir / name, i % 2 == 0 ? bytes : bytes_of(static_cast<char>(i + 1), 200'000));
  }
  auto folder = os::Folder::open(dir.path());
  ASSERT_TRUE(folder.has_value());
  CheckBehind behind(*folder, release);
  for (std::size_t i = 0; i < release.files.size(); ++i) behind.whole(i);
  const std::vector<bool> checked = behind.finish();
  for (std::size_t i = 1; i < checked.size(); i += 2) EXPECT_FALSE(checked[i]) << i;
}

}  // namespace
}  // namespace vk
