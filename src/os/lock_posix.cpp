#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "os/lock.h"
#include "os/system_error.h"

namespace vk::os {

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<LockFile> lock(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(system_error(ec));
  // flock belongs to the open file description, so a second open in this process is refused too;
  // fcntl record locks would not exclude the same process.
  int fd = ::open((dir / "update.lock").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(system_error());
  LockFile file(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail("Лаунчер уже занят", system_error());
  return file;
}

}  // namespace vk::os
