// Files mapped into memory: one mapped for reading that another process cuts short reads as
// zeros past the cut instead of ending this process; a fault of any other mapping still does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "os/file.h"
#include "os/map.h"
#include "tests/support/child.h"
#include "tests/support/splitmix.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace vk::os {
namespace {

namespace fs = std::filesystem;

std::string text(const Mapping& mapping) {
  return std::string(reinterpret_cast<const char*>(mapping.bytes().data()), mapping.bytes().size());
}

TEST(Mapping, AFileCutShortByAnotherProcessReadsAsZerosPastTheCut) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = 5 * page + 100;
  const std::size_t cuts[] = {0, 1, page + 7, 2 * page, size - 1};
  test::TempDir dir;
  for (std::size_t cut : cuts) {
    SCOPED_TRACE(cut);
    const std::string bytes = test::splitmix(cut, size);
    test::write_file(dir / "file", bytes);
    auto file = File::open(dir / "file", File::Mode::read);
    ASSERT_TRUE(file);
    auto mapping = Mapping::of(*file, size, false);
    ASSERT_TRUE(mapping) << mapping.error().text();
    ASSERT_EQ(text(*mapping), bytes);
    auto cutting = test::run({"/usr/bin/truncate", "-s", std::to_string(cut), (dir / "file").string()});
    ASSERT_EQ(cutting.status, 0) << cutting.err;
    EXPECT_EQ(text(*mapping), bytes.substr(0, cut) + std::string(size - cut, '\0'));
  }
  // The guards are let go with their mappings: far more files than there are guards are mapped
  // one after the other.
  for (int i = 0; i < 200; ++i) {
    auto file = File::open(dir / "file", File::Mode::read);
    ASSERT_TRUE(file);
    ASSERT_TRUE(Mapping::of(*file, 1, false)) << i;
  }
}

TEST(Mapping, AFaultOfAnyOtherMappingStillEndsTheProcess) {
  test::TempDir dir;
  test::write_file(dir / "read", "r");
  test::write_file(dir / "written", std::string(3 * ::sysconf(_SC_PAGESIZE), 'w'));
  auto ended = test::in_child([] { return true; }, [&]() -> std::string {
    auto read = File::open(dir / "read", File::Mode::read);
    auto written = File::open(dir / "written", File::Mode::read_write);
    if (!read || !written) return "not opened";
    // The guard is in place beside the mapping written to.
    auto guarded = Mapping::of(*read, 1, false);
    auto mapping = Mapping::of(*written, 3 * ::sysconf(_SC_PAGESIZE), true);
    if (!guarded || !mapping || !written->truncate(0)) return "not mapped";
    mapping->bytes().back() = 'x';
    return "went on";
  });
  EXPECT_FALSE(ended.has_value()) << *ended;
}

}  // namespace
}  // namespace vk::os
