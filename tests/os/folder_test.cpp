// Paths inside a folder reached without following links: what is refused when reading, and
// what is removed and made afresh when writing.
#include "os/folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "tests/support/temp_dir.h"

namespace vk::os {
namespace {

namespace fs = std::filesystem;

// Something planted at "root/a/b" (or at "root/a" for the folder on the way), next to a file
// "outside" that must never be read or written through it.
struct Planted {
  const char* name;
  std::function<void(const fs::path& root, const fs::path& outside)> plant;
  const char* refused;  // open_below's error; ROOT stands for the root folder
};

const Planted kPlanted[] = {
    {"link to a file", [](const fs::path& r, const fs::path& o) { fs::create_symlink(o / "file", r / "a/b"); },
     "open ROOT/a/b: Too many levels of symbolic links"},
    {"link to a folder on the way",
     [](const fs::path& r, const fs::path& o) {
       fs::remove_all(r / "a");
       test::write_file(o / "b", "outside");
       fs::create_directory_symlink(o, r / "a");
     },
     "open ROOT/a: Not a directory"},
    {"file on the way",
     [](const fs::path& r, const fs::path&) {
       fs::remove_all(r / "a");
       test::write_file(r / "a", "in the way");
     },
     "open ROOT/a: Not a directory"},
    {"named pipe", [](const fs::path& r, const fs::path&) { ASSERT_EQ(::mkfifo((r / "a/b").c_str(), 0644), 0); },
     "open ROOT/a/b: not a regular file"},
    {"folder",
     [](const fs::path& r, const fs::path&) { test::write_file(r / "a/b/inside", "x"); },
     "open ROOT/a/b: not a regular file"},
};

// Each planted entry is refused when reading and replaced when writing, and the file outside
// keeps its bytes and its mode.
TEST(Folder, PlantedEntriesAreNeverGoneThrough) {
  for (const Planted& c : kPlanted) {
    for (bool make : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (make ? ", writing" : ", reading"));
      test::TempDir dir;
      fs::path root = dir / "root", outside = dir / "outside";
      fs::create_directories(root / "a");
      test::write_file(outside / "file", "outside");
      fs::permissions(outside / "file", fs::perms::owner_read | fs::perms::owner_write);
      c.plant(root, outside);
      auto folder = Folder::open(root);
      ASSERT_TRUE(folder) << folder.error().text();
      if (!make) {
        auto file = open_below(*folder, "a/b");
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().text(), test::with_path(c.refused, "ROOT", root));
        continue;
      }
      auto file = make_below(*folder, "a/b");
      ASSERT_TRUE(file) << file.error().text();
      ASSERT_TRUE(file->write_all(std::string_view("staged")));
      ASSERT_TRUE(file->make_read_only(true));
      ASSERT_TRUE(file->close());
      EXPECT_EQ(fs::symlink_status(root / "a").type(), fs::file_type::directory);
      EXPECT_EQ(fs::symlink_status(root / "a/b").type(), fs::file_type::regular);
      EXPECT_EQ(test::read_file(root / "a/b"), "staged");
      for (const auto& name : test::entries(outside)) EXPECT_EQ(test::read_file(outside / name), "outside") << name;
      EXPECT_EQ(fs::status(outside / "file").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

TEST(Folder, RegularFilesAreOpenedAndKeptAsTheyAre) {
  test::TempDir dir;
  test::write_file(dir / "a/b/c", "kept");
  auto folder = Folder::open(dir.path());
  ASSERT_TRUE(folder);
  for (bool make : {false, true}) {
    auto file = make ? make_below(*folder, "a/b/c") : open_below(*folder, "a/b/c");
    ASSERT_TRUE(file) << make << ": " << file.error().text();
    EXPECT_EQ(*file->size(), 4u) << make;
  }
  auto made = make_below(*folder, "new/folders/file");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(fs::is_regular_file(dir / "new/folders/file"));
  auto missing = open_below(*folder, "a/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + (dir / "a/none").string() + ": No such file or directory");
}

}  // namespace
}  // namespace vk::os
