// The check of staged files behind their writer: only a file read back whole with its asset's
// size and its chunks' (or its own) digests counts as checked; everything else is left to the
// final check.
#include "lib/install/check_behind.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/digest.h"
#include "os/folder.h"
#include "tests/support/file_watch.h"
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

// The asset of `bytes` cut into chunks of `size` bytes (the last one shorter).
Asset chunked(const std::string& path, const std::string& bytes, std::size_t size) {
  Asset asset = asset_of(path, bytes);
  for (std::size_t at = 0; at < bytes.size(); at += size) {
    const std::string piece = bytes.substr(at, size);
    asset.chunks.push_back({static_cast<std::uint32_t>(piece.size()), digest(piece)});
  }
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

// Files proven by their chunks are read in runs on several threads; a byte wrong anywhere, or one
// byte more than the chunks cover, keeps the file from counting.
TEST(CheckBehind, ChunksProveAFileReadInRunsSideBySide) {
  test::TempDir dir;
  const std::string large = bytes_of(5, 12'000'000), tiny = bytes_of(6, 1'000'000);
  Release release;
  auto damaged_at = [&](const char* path, std::size_t at) {
    std::string bytes = large;
    bytes[at] ^= 1;
    test::write_file(dir / path, bytes);
    return chunked(path, large, 65'536);
  };
  release.files = {chunked("large", large, 65'536),
                   chunked("ten thousand", tiny, 100),
                   chunked("one chunk", tiny, 1 << 20),
                   damaged_at("first byte", 0),
                   damaged_at("middle", 6'000'001),
                   damaged_at("last byte", large.size() - 1),
                   chunked("longer", tiny, 65'536),
                   chunked("written", large, 65'536)};
  // Chunks that do not cover the file: held to the file's digest, which the bytes have.
  Asset uncovered = chunked("uncovered", tiny, 65'536);
  uncovered.chunks.pop_back();
  release.files.push_back(uncovered);
  for (const char* path : {"large", "uncovered"}) test::write_file(dir / path, path[0] == 'l' ? large : tiny);
  test::write_file(dir / "ten thousand", tiny);
  test::write_file(dir / "one chunk", tiny);
  test::write_file(dir / "longer", tiny + "x");
  auto folder = os::Folder::open(dir.path());
  ASSERT_TRUE(folder.has_value());

  CheckBehind behind(*folder, release, 3);
  for (std::size_t whole : {0, 1, 2, 3, 4, 5, 6, 8}) behind.whole(whole);
  behind.writing(7, 0);
  for (std::size_t at = 0; at < large.size(); at += 1'500'000) {
    append(dir / "written", large.substr(at, 1'500'000));
    behind.wrote(std::min(large.size(), at + 1'500'000));
  }
  behind.done();
  EXPECT_EQ(behind.finish_all(), (std::vector<bool>{true, true, true, false, false, false, false, true, true}));
}

// Chunks hashed from the file's own pages while it was written (a patch decoded through a
// mapping) are not read again; what follows them is.
TEST(CheckBehind, ProvenChunksAreNotReadAgain) {
  test::TempDir dir;
  const std::string bytes = bytes_of(7, 3'000'000);
  Release release;
  release.files = {chunked("patched", bytes, 65'536), chunked("finished by chunks", bytes, 65'536)};
  test::write_file(dir / "patched", bytes);
  test::write_file(dir / "finished by chunks", bytes.substr(0, 1'000'000));
  auto folder = os::Folder::open(dir.path());
  ASSERT_TRUE(folder.has_value());
  CheckBehind behind(*folder, release, 2);
  std::vector<bool> checked;
  EXPECT_FALSE(test::read_while(dir / "patched", [&] {
    behind.writing(0, 0);
    behind.proven(1'000'000);
    behind.proven(bytes.size());
    behind.done();
    // A patch that failed after its first chunks: the rest comes by chunks and is read back,
    // and a byte wrong there is found.
    behind.writing(1, 0);
    behind.proven(1'000'000);
    std::string rest = bytes.substr(1'000'000);
    rest[5] ^= 1;
    append(dir / "finished by chunks", rest);
    behind.wrote(bytes.size());
    behind.done();
    checked = behind.finish_all();
  }));
  EXPECT_EQ(checked, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace vk
