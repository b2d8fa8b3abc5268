// A file given a second name in another folder without copying: a clone or a hard link where the
// file system allows it and the caller asks for it, nothing (for the caller's copy) elsewhere.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <optional>

#include "os/file.h"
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

Result<File> open_written(const fs::path& path, std::string_view bytes) {
  test::write_file(path, bytes);
  return File::open(path, File::Mode::read_write);
}

// A range of one file shared into another: the bytes are the source's, on the same blocks of
// the device; a range off the file system's blocks, or from another file system, is refused and
// leaves the file as it was.
TEST(CloneRange, SharesBlockAlignedRangesAndRefusesTheRestUntouched) {
  for (auto kind : {test::CloningFs::Kind::btrfs, test::CloningFs::Kind::xfs}) {
    const char* name = kind == test::CloningFs::Kind::btrfs ? "btrfs" : "xfs";
    SCOPED_TRACE(name);
    test::TempDir dir;
    test::CloningFs cloning(dir / "image", dir / "mnt", kind);
    if (!cloning.mounted()) {
      std::cout << "no " << name << " here, left out: " << cloning.refused() << "\n";
      continue;
    }
    const std::string source_bytes = test::noise(3, 4 << 20);
    test::write_file(dir / "mnt/source", source_bytes);
    auto source = File::open(dir / "mnt/source", File::Mode::read);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->file_system(), kind == test::CloningFs::Kind::btrfs ? FileSystem::btrfs : FileSystem::xfs);
    const std::uint64_t unit = source->clone_unit();
    ASSERT_EQ(unit, 4096u);
    const std::string head = test::noise(4, 2 * unit);
    auto staged = open_written(dir / "mnt/staged", head);
    ASSERT_TRUE(staged);

    // At the end of the file, from another offset of the source.
    ASSERT_TRUE(staged->clone_range(*source, 5 * unit, 100 * unit, 2 * unit));
    const std::string made = head + source_bytes.substr(5 * unit, 100 * unit);
    EXPECT_EQ(test::read_file(dir / "mnt/staged"), made);
    for (std::uint64_t at : {std::uint64_t{0}, 57 * unit, 99 * unit + 4095}) {
      auto ours = test::physical_offset(dir / "mnt/staged", 2 * unit + at);
      ASSERT_TRUE(ours) << at;
      EXPECT_EQ(ours, test::physical_offset(dir / "mnt/source", 5 * unit + at)) << at;
    }

    // Off the blocks in either file; from another file system.
    test::write_file(dir / "elsewhere", source_bytes);
    auto other = File::open(dir / "elsewhere", File::Mode::read);
    ASSERT_TRUE(other);
    struct Refused {
      const char* name;
      File* from;
      std::uint64_t from_offset, length, to_offset;
    } refused[] = {
        {"source offset", &*source, 1, unit, 102 * unit},
        {"target offset", &*source, 0, unit, 102 * unit + 1},
        {"another file system", &*other, 0, 4 * unit, 102 * unit},
    };
    for (const Refused& r : refused) {
      EXPECT_FALSE(staged->clone_range(*r.from, r.from_offset, r.length, r.to_offset)) << r.name;
      EXPECT_EQ(test::read_file(dir / "mnt/staged"), made) << r.name;
    }
  }
}

// Where the file system shares no blocks (ext4 or overlay here), a clone is refused with the file
// as it was, whatever its range.
TEST(CloneRange, AFileSystemThatSharesNoBlocksRefusesAndChangesNothing) {
  test::TempDir dir;
  struct statfs info {};
  ASSERT_EQ(::statfs(dir.path().c_str(), &info), 0);
  if (info.f_type == BTRFS_SUPER_MAGIC || info.f_type == XFS_SUPER_MAGIC) {
    GTEST_SKIP() << "the temporary folder is on a file system that shares blocks";
  }
  const std::string bytes = test::noise(5, 1 << 20);
  test::write_file(dir / "source", bytes);
  auto source = File::open(dir / "source", File::Mode::read);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->file_system(), FileSystem::other);
  for (std::string before : {std::string(), test::noise(6, 8192)}) {
    SCOPED_TRACE(before.size());
    auto staged = open_written(dir / "staged", before);
    ASSERT_TRUE(staged);
    EXPECT_FALSE(staged->clone_range(*source, 0, 64 << 10, before.size()));
    EXPECT_FALSE(staged->clone_range(*source, 0, 64 << 10, 0));
    EXPECT_EQ(test::read_file(dir / "staged"), before);
    ASSERT_TRUE(staged->write_all(std::string_view("x")));
    EXPECT_EQ(test::read_file(dir / "staged"), "x" + before.substr(std::min<std::size_t>(1, before.size())));
  }
}

}  // namespace
}  // namespace vk::os
