/*
 * Runs the FUSE program in the background and holds it for the object's lifetime. The constructor
 * first rules out a missing program or device, then starts it and polls until the kernel lists the
 * mount or the program ends. Each refusal fills refused_ and leaves program_ empty, which is how
 * the destructor knows there is nothing to unmount.
 */
#include "tests/support/casefold_fs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace vk::test {
namespace {

namespace fs = std::filesystem;

// Whether `at` is a mount point of the FUSE program, as /proc/self/mountinfo lists it.
bool listed(const fs::path& at) {
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    // The spaces make the path match as a whole field: "/tmp/a" is not found in a line for
    // "/tmp/ab".
    if (line.find(fmt::format(" {} ", at.string())) != std::string::npos && line.find(" fuse") != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

CasefoldFs::CasefoldFs(const fs::path& backing, const fs::path& at) : at_(at) {
  if (std::string(VK_CASEFOLD_FS).empty()) {
    refused_ = "voskelin-test-casefold-fs was not built (no libfuse3: scripts/setup installs it)";
    return;
  }
  std::error_code ec;
  if (!fs::exists("/dev/fuse", ec)) {
    refused_ = "no /dev/fuse on this machine";
    return;
  }
  fs::create_directories(backing);
  fs::create_directories(at_);
  Launch launch;
  launch.argv = {VK_CASEFOLD_FS, backing.string(), at_.string()};
  program_ = std::make_unique<Background>(launch, at_.string() + ".out", at_.string() + ".err");
  // The program mounts, then serves; it ends at once when it cannot mount.
  while (!listed(at_)) {
    if (auto status = program_->poll()) {
      refused_ = "voskelin-test-casefold-fs ended with status " + std::to_string(*status) + ": " +
                 read_file(at_.string() + ".err");
      program_.reset();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

CasefoldFs::~CasefoldFs() {
  if (!program_) return;
  // MNT_DETACH detaches the mount even while it is busy; wait() then blocks until the program has
  // ended.
  EXPECT_EQ(::umount2(at_.c_str(), MNT_DETACH), 0) << at_ << ": " << std::strerror(errno);
  EXPECT_EQ(program_->wait(), 0) << read_file(at_.string() + ".err");
}

}  // namespace vk::test
