#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "os/lock.h"
#include "os/system_error.h"
#include "os/whole_file.h"

namespace vk::os {

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<LockFile> lock(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(system_error("create", dir, ec));
  // flock belongs to the open file description, so a second open in this process is refused too;
  // fcntl record locks would not exclude the same process. A link in the lock file's place is
  // refused rather than followed, and nothing is truncated: the file's content has no meaning.
  // Without O_NONBLOCK a named pipe there would wait for a reader.
  const std::filesystem::path path = dir / "update.lock";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(system_error("open", path));
  LockFile file(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail("Лаунчер уже занят", system_error("lock", path));
  // Only the lock's holder writes in the folder, so a temporary file of `save` found now was left
  // by a process that ended in the middle of one. Clearing them up is no part of taking the lock.
  (void)remove_temporaries(dir);
  return file;
}

Result<LockFile> lock_waiting(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(system_error("open", path));
  LockFile file(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(system_error("lock", path));
  }
  return file;
}

}  // namespace vk::os
