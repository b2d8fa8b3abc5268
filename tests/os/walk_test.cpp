/*
 * Runs walk() over folder trees built on disk and checks what its callback receives and how errors
 * come back. The first test turns each entry into a line such as "file a.txt 2", so one comparison
 * covers order, kind, relative path and size. The second lets the callback fail, then walks a path
 * that does not exist.
 */
#include "os/walk.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vk::os {
namespace {

namespace fs = std::filesystem;

std::string kind_name(WalkEntry::Kind kind) {
  switch (kind) {
    case WalkEntry::Kind::folder: return "folder";
    case WalkEntry::Kind::file: return "file";
    case WalkEntry::Kind::link: return "link";
    case WalkEntry::Kind::other: return "other";
  }
  return "?";
}

TEST(Walk, DepthFirstByNameWithoutFollowingLinks) {
  test::TempDir dir;
  fs::path root = dir / "root";
  test::write_file(root / "a.txt", "12");
  test::write_file(root / "a/b", "");
  test::write_file(root / "B", "x");
  test::write_file(root / "é", "x");
  test::write_file(root / "z/y/x", "12345");
  // Following this link would list the contents of "z" twice.
  fs::create_directory_symlink(root / "z", root / "link-to-folder");
  fs::create_symlink("missing", root / "a/dangling");

  std::vector<std::string> seen;
  auto walked = walk(root, [&](const WalkEntry& entry) -> Result<void> {
    EXPECT_EQ(entry.path, root / entry.relative);
    EXPECT_EQ(entry.name, fs::path(entry.relative).filename().string());
    seen.push_back(kind_name(entry.kind) + " " + entry.relative +
                   (entry.kind == WalkEntry::Kind::file ? fmt::format(" {}", entry.size) : ""));
    return {};
  });
  ASSERT_TRUE(walked) << walked.error().text();
  // Names sort by their bytes: "B" (0x42) before "a" (0x61), and "é" (0xC3 first in UTF-8) after
  // "z". A folder's contents come right after it, so "a/b" precedes "a.txt".
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "file B 1", "folder a", "file a/b 0", "link a/dangling", "file a.txt 2",
                      "link link-to-folder", "folder z", "folder z/y", "file z/y/x 5", "file é 1"}));
}

TEST(Walk, StopsAtTheFirstError) {
  test::TempDir dir;
  test::write_file(dir / "root/a", "");
  test::write_file(dir / "root/b", "");
  int calls = 0;
  auto walked = walk(dir / "root", [&](const WalkEntry&) -> Result<void> {
    ++calls;
    return fail("stop");
  });
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().text(), "stop");
  // "b" is not visited after the failure at the first entry.
  EXPECT_EQ(calls, 1);

  auto missing = walk(dir / "none", [](const WalkEntry&) -> Result<void> { return {}; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), (dir / "none").string() + ": No such file or directory");
}

}  // namespace
}  // namespace vk::os
