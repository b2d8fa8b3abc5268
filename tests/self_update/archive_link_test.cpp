// Unpacking the launcher archive: the executable is a new program file in the destination, never
// written through a link that was there (a link and a mode are POSIX here).
#include <gtest/gtest.h>

#include "self_update/archive.h"
#include "tests/support/temp_dir.h"

namespace vk::self_update {
namespace {

namespace fs = std::filesystem;

TEST(Unpack, TheExecutableIsANewProgramFileNeverWrittenThroughALink) {
  test::TempDir dir;
  test::write_file(dir / "outside", "keep");
  fs::create_directories(dir / "to");
  fs::create_symlink(dir / "outside", dir / "to" / "voskelin-launcher");
  auto archive = pack({{"voskelin-launcher", "#!/bin/sh\n", 0100600}});
  ASSERT_TRUE(archive);
  ASSERT_TRUE(unpack(*archive, dir / "to", {"voskelin-launcher"}));
  EXPECT_EQ(test::read_file(dir / "outside"), "keep");
  fs::path written = dir / "to" / "voskelin-launcher";
  EXPECT_FALSE(fs::is_symlink(written));
  EXPECT_EQ(test::read_file(written), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(written).permissions(), fs::perms(0755));
}

}  // namespace
}  // namespace vk::self_update
