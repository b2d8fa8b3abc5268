/*
 * Tells whether a callback read a file by setting an inotify watch beforehand and looking for a
 * queued event afterwards.
 */
#include "tests/support/file_watch.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace vk::test {

bool read_while(const std::filesystem::path& path, const std::function<void()>& run) {
  // Non-blocking, so that the read below fails at once instead of hanging when run() touched
  // nothing.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(watch, 0);
  EXPECT_GE(::inotify_add_watch(watch, path.c_str(), IN_ACCESS), 0) << path;
  run();
  alignas(inotify_event) char buffer[4096];
  const bool read = ::read(watch, buffer, sizeof buffer) > 0;
  ::close(watch);
  return read;
}

}  // namespace vk::test
