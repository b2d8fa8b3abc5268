#include "tests/support/cloning_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "tests/support/subprocess.h"

namespace vk::test {

namespace {

// Runs a shell command line with `args` as $0, $1...: the programs are found on PATH, and a
// missing one is a refusal like any other.
Finished shell(const std::string& line, std::vector<std::string> args) {
  std::vector<std::string> argv{"/bin/sh", "-c", line};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

}  // namespace

CloningFs::CloningFs(const std::filesystem::path& image, const std::filesystem::path& at, Kind kind)
    : image_(image), at_(at) {
  std::filesystem::create_directories(at_);
  std::filesystem::create_directories(image_.parent_path());
  { std::ofstream(image_).flush(); }
  const bool xfs = kind == Kind::xfs;
  std::filesystem::resize_file(image_, xfs ? 320 << 20 : 128 << 20);
  Finished made = shell(xfs ? "mkfs.xfs -q -m reflink=1 \"$0\"" : "mkfs.btrfs -q \"$0\"", {image_});
  if (made.status != 0) {
    refused_ = (xfs ? "mkfs.xfs: " : "mkfs.btrfs: ") + made.err;
    return;
  }
  // mount(8) attaches a loop device that goes away again with the unmount.
  attached_ = true;
  Finished mounted = shell("mount -o loop \"$0\" \"$1\"", {image_, at_});
  if (mounted.status != 0) refused_ = "mount: " + mounted.err;
}

CloningFs::~CloningFs() {
  if (mounted()) {
    EXPECT_EQ(::umount(at_.c_str()), 0) << at_ << ": " << std::strerror(errno);
  }
  if (!attached_) return;
  // Whatever is still attached to the image (an unmount that failed, a mount that gave up half
  // way) is let go as well.
  Finished left = shell("losetup -j \"$0\" -O NAME -n | xargs -r losetup -d", {image_});
  EXPECT_EQ(left.status, 0) << left.err;
}

// The extents of the file at `path` from `offset` on, its data on the device first; nothing (and
// a failure of the test) where the system does not say.
std::optional<std::vector<fiemap_extent>> extents(const std::filesystem::path& path, std::uint64_t offset) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << path << ": " << std::strerror(errno);
    return std::nullopt;
  }
  constexpr unsigned kExtents = 4096;
  std::vector<char> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  map->fm_start = offset;
  map->fm_length = FIEMAP_MAX_OFFSET - offset;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = kExtents;
  int got = ::ioctl(fd, FS_IOC_FIEMAP, map);
  int error = errno;
  ::close(fd);
  if (got != 0) {
    ADD_FAILURE() << path << ": FIEMAP: " << std::strerror(error);
    return std::nullopt;
  }
  EXPECT_LT(map->fm_mapped_extents, kExtents) << path << ": more extents than asked for";
  return std::vector<fiemap_extent>(map->fm_extents, map->fm_extents + map->fm_mapped_extents);
}

bool shares_every_extent(const std::filesystem::path& path) {
  auto all = extents(path, 0);
  if (!all || all->empty()) return false;
  for (const fiemap_extent& extent : *all) {
    if (!(extent.fe_flags & FIEMAP_EXTENT_SHARED)) return false;
  }
  return true;
}

std::optional<std::uint64_t> physical_offset(const std::filesystem::path& path, std::uint64_t offset) {
  auto found = extents(path, offset);
  if (!found) return std::nullopt;
  for (const fiemap_extent& extent : *found) {
    if (extent.fe_logical <= offset && offset < extent.fe_logical + extent.fe_length) {
      return extent.fe_physical + (offset - extent.fe_logical);
    }
  }
  return std::nullopt;
}

}  // namespace vk::test
