// A limit on the size of every file this process writes (RLIMIT_FSIZE), for write failures that
// happen to root as well: a write beyond the limit fails with "File too large".
#pragma once
#include <sys/resource.h>

#include <cstdint>

namespace vk::test {

// Sets the limit and ignores SIGXFSZ, which would otherwise end the process at the first such
// write; the destructor puts both back. The limit holds for every thread of the process.
class SizeLimit {
 public:
  explicit SizeLimit(std::uint64_t bytes);
  ~SizeLimit();
  SizeLimit(const SizeLimit&) = delete;
  SizeLimit& operator=(const SizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace vk::test
