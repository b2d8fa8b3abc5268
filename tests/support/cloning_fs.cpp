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

CloningFs::CloningFs(const std::filesystem::path& image, const std::filesystem::path& at) : image_(image), at_(at) {
  std::filesystem::create_directories(at_);
  std::filesystem::create_directories(image_.parent_path());
  { std::ofstream(image_).flush(); }
  std::filesystem::resize_file(image_, 128 << 20);
  Finished made = shell("mkfs.btrfs -q \"$0\"", {image_});
  if (made.status != 0) {
    refused_ = "mkfs.btrfs: " + made.err;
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

bool shares_every_extent(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << path << ": " << std::strerror(errno);
    return false;
  }
  constexpr unsigned kExtents = 256;
  std::vector<char> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = kExtents;
  int got = ::ioctl(fd, FS_IOC_FIEMAP, map);
  int error = errno;
  ::close(fd);
  if (got != 0) {
    ADD_FAILURE() << path << ": FIEMAP: " << std::strerror(error);
    return false;
  }
  EXPECT_LT(map->fm_mapped_extents, kExtents) << path << ": more extents than asked for";
  if (map->fm_mapped_extents == 0) return false;
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
    if (!(map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED)) return false;
  }
  return true;
}

}  // namespace vk::test
