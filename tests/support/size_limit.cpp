/*
 * Lowers the file size limit for an object's lifetime.
 */
#include "tests/support/size_limit.h"

#include <gtest/gtest.h>

#include <csignal>

namespace vk::test {

SizeLimit::SizeLimit(std::uint64_t bytes) {
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_), 0);
  rlimit limited = old_;
  // Only the soft limit changes, because an unprivileged process could not raise a lowered hard
  // limit again.
  limited.rlim_cur = static_cast<rlim_t>(bytes);
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
}

SizeLimit::~SizeLimit() {
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &old_), 0);
  std::signal(SIGXFSZ, old_handler_);
}

}  // namespace vk::test
