/*
 * Checks a save split in two: begin_save takes the bytes but leaves the target as it is, and
 * finish renames a temporary file over it. Between the two calls the caller's buffer may change
 * and the pending save may be finished on another thread. A save that is dropped or whose rename
 * fails must leave no temporary file in the folder.
 */
#include <gtest/gtest.h>

#include <thread>

#include "os/whole_file.h"
#include "tests/support/temp_dir.h"

namespace vk::os {
namespace {

namespace fs = std::filesystem;

TEST(PendingSave, FinishesOnAnotherThreadAfterTheBytesAreGone) {
  test::TempDir dir;
  test::write_file(dir / "target", "old");
  std::string bytes = "new content";
  auto pending = begin_save(dir / "target", bytes);
  ASSERT_TRUE(pending) << pending.error().text();
  // Overwrites the buffer in place at the same length, so a pending save that still pointed at it
  // would write eleven x's.
  bytes.assign(bytes.size(), 'x');
  EXPECT_EQ(test::read_file(dir / "target"), "old");
  Result<void> finished;
  std::thread([&] { finished = pending->finish(); }).join();
  ASSERT_TRUE(finished) << finished.error().text();
  EXPECT_EQ(test::read_file(dir / "target"), "new content");
  EXPECT_EQ(test::entries(dir.path()), std::vector<std::string>{"target"});
}

TEST(PendingSave, DroppedOrFailedLeavesNoTemporaryFile) {
  test::TempDir dir;
  {
    auto pending = begin_save(dir / "target", "bytes");
    ASSERT_TRUE(pending);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));

  fs::create_directories(dir / "folder/inside");  // a rename over a folder fails
  auto pending = begin_save(dir / "folder", "bytes");
  ASSERT_TRUE(pending);
  auto finished = pending->finish();
  ASSERT_FALSE(finished);
  EXPECT_TRUE(finished.error().text().starts_with("rename " + (dir / ".tmp").string()))
      << finished.error().text();
  EXPECT_TRUE(finished.error().text().ends_with(" to " + (dir / "folder").string() + ": Is a directory"))
      << finished.error().text();
  // Assigning an error destroys the held save, so the folder is checked after both the failed
  // finish and the destructor.
  pending = std::unexpected(Error("dropped"));
  EXPECT_EQ(test::entries(dir.path()), std::vector<std::string>{"folder"});
}

}  // namespace
}  // namespace vk::os
