/*
 * Mounts a tmpfs and keeps the system's error text when that fails; an empty text means mounted,
 * so the destructor unmounts only what was mounted.
 */
#include "tests/support/tmpfs.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace vk::test {

Tmpfs::Tmpfs(const std::filesystem::path& at, const std::string& size) : at_(at) {
  std::filesystem::create_directories(at_);
  if (::mount("voskelin-test", at_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) refused_ = std::strerror(errno);
}

Tmpfs::~Tmpfs() {
  if (mounted()) {
    EXPECT_EQ(::umount(at_.c_str()), 0) << at_ << ": " << std::strerror(errno);
  }
}

}  // namespace vk::test
