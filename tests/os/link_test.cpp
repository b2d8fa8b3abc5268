// A file given a second name in another folder without copying: a clone or a hard link where the
// file system allows it and the caller asks for it, nothing (for the caller's copy) elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <optional>

#include "os/folder.h"
#include "tests/support/cloning_fs.h"
#include "tests/support/publisher.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmpfs.h"

namespace vk::os {
namespace {

namespace fs = std::filesystem;

ino_t inode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

unsigned mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Link, GivesTheFileASecondNameOrLeavesTheCopyToTheCaller) {
  struct Case {
    const char* name;
    LinkWays ways;
    bool other_file_system = false;
    std::function<void(const fs::path& from, const fs::path& to)> plant = nullptr;
    bool linked = true;  // a clone or a hard link with the source's bytes; else nothing there
  } cases[] = {
      {"every way", {}},
      {"hard link refused", {.clone = true, .hard_link = false}, false, nullptr, false},
      {"clone refused", {.clone = false, .hard_link = true}},
      {"both refused", {.clone = false, .hard_link = false}, false, nullptr, false},
      {"another file system", {}, true, nullptr, false},
      {"something at the new name",
       {},
       false,
       [](const fs::path&, const fs::path& to) { test::write_file(to / "data/big.pak", "old staged bytes"); }},
      {"a folder at the new name",
       {},
       false,
       [](const fs::path&, const fs::path& to) { test::write_file(to / "data/big.pak/inside", "x"); }},
      {"the source is a link",
       {},
       false,
       [](const fs::path& from, const fs::path&) {
         fs::rename(from / "data/big.pak", from / "data/real.pak");
         fs::create_symlink("real.pak", from / "data/big.pak");
       },
       false},
      {"a link on the way to the source",
       {},
       false,
       [](const fs::path& from, const fs::path&) {
         fs::rename(from / "data", from / "real");
         fs::create_directory_symlink("real", from / "data");
       },
       false},
      {"the source is a folder",
       {},
       false,
       [](const fs::path& from, const fs::path&) {
         fs::remove(from / "data/big.pak");
         fs::create_directories(from / "data/big.pak");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::path from = dir / "1.0.0", to = dir / "staging";
    fs::create_directories(to);
    std::optional<test::Tmpfs> small;
    if (c.other_file_system) {
      // Mounting needs root with the right to mount; elsewhere the case is left out.
      small.emplace(to, "1m");
      if (!small->mounted()) {
        std::cout << "no tmpfs here, case left out: " << small->refused() << "\n";
        continue;
      }
    }
    test::write_file(from / "data/big.pak", "installed bytes");
    ::chmod((from / "data/big.pak").c_str(), 0644);
    if (c.plant) c.plant(from, to);
    auto source = Folder::open(from);
    auto target = Folder::open(to);
    ASSERT_TRUE(source && target);

    Linked linked = link_below(*source, *target, "data/big.pak", 0444, c.ways);
    if (!c.linked) {
      EXPECT_EQ(linked, Linked::none);
      EXPECT_EQ(fs::symlink_status(to / "data/big.pak").type(), fs::file_type::not_found);
    } else {
      ASSERT_NE(linked, Linked::none);
      if (!c.ways.clone) {
        EXPECT_EQ(linked, Linked::hard_link);
      }
      EXPECT_EQ(fs::symlink_status(to / "data/big.pak").type(), fs::file_type::regular);
      EXPECT_EQ(test::read_file(to / "data/big.pak"), "installed bytes");
      EXPECT_EQ(mode(to / "data/big.pak"), 0444u);
      // A hard link is the same file, so the installed copy turns read-only as well; a clone is
      // a file of its own.
      EXPECT_EQ(inode(to / "data/big.pak") == inode(from / "data/big.pak"), linked == Linked::hard_link);
      EXPECT_EQ(mode(from / "data/big.pak"), linked == Linked::hard_link ? 0444u : 0644u);
    }
    // The source is never changed, whatever was planted.
    for (const auto& name : test::entries(from / "data")) {
      if (fs::is_regular_file(from / "data" / name)) {
        EXPECT_EQ(test::read_file(from / "data" / name), "installed bytes") << name;
      }
    }
  }
}

std::uint64_t free_bytes(const fs::path& path) {
  ::sync();
  struct statvfs info {};
  EXPECT_EQ(::statvfs(path.c_str(), &info), 0) << path;
  return std::uint64_t{info.f_bavail} * info.f_frsize;
}

// Where the file system clones, the new name is a file of its own that shares the source's
// blocks: nothing is written for it, and a change to either leaves the other as it was.
TEST(Link, AClonedFileSharesTheBlocksAndChangesApart) {
  test::TempDir dir;
  test::CloningFs cloning(dir / "image", dir / "mnt");
  if (!cloning.mounted()) GTEST_SKIP() << "no file system that clones here: " << cloning.refused();
  const fs::path from = dir / "mnt/1.0.0", to = dir / "mnt/staging";
  const std::string bytes = test::noise(7, 8 << 20);
  test::write_file(from / "data/big.pak", bytes);
  ::chmod((from / "data/big.pak").c_str(), 0644);
  fs::create_directories(to);
  const std::uint64_t before = free_bytes(dir / "mnt");
  {
    auto source = Folder::open(from);
    auto target = Folder::open(to);
    ASSERT_TRUE(source && target);
    ASSERT_EQ(link_below(*source, *target, "data/big.pak", 0444, {}), Linked::clone);
  }
  const fs::path made = to / "data/big.pak";
  EXPECT_LT(before - free_bytes(dir / "mnt"), std::uint64_t{1} << 20);
  EXPECT_TRUE(test::shares_every_extent(made));
  EXPECT_TRUE(test::shares_every_extent(from / "data/big.pak"));
  EXPECT_NE(inode(made), inode(from / "data/big.pak"));
  EXPECT_EQ(fs::hard_link_count(made), 1u);
  EXPECT_EQ(fs::hard_link_count(from / "data/big.pak"), 1u);
  EXPECT_EQ(mode(made), 0444u);
  EXPECT_EQ(mode(from / "data/big.pak"), 0644u);
  EXPECT_EQ(test::read_file(made), bytes);

  ::chmod(made.c_str(), 0644);
  std::string changed = bytes;
  changed[3 << 20] = static_cast<char>(~changed[3 << 20]);
  test::write_file(made, changed);
  EXPECT_EQ(test::read_file(made), changed);
  EXPECT_EQ(test::read_file(from / "data/big.pak"), bytes);
}

}  // namespace
}  // namespace vk::os
