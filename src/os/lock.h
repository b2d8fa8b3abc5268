// The non-waiting folder lock: an exclusive lock on the folder's "update.lock"; and the waiting
// lock of one shared file's read, change and save.
#pragma once
#include <filesystem>

#include "base/error.h"
#include "os/handle.h"

namespace vk::os {

// An open, locked file. The lock lasts exactly as long as this object.
class LockFile {
 public:
  explicit LockFile(Handle fd) : fd_(fd) {}
  ~LockFile();
  LockFile(LockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = kNoHandle; }
  LockFile& operator=(LockFile&&) = delete;
  LockFile(const LockFile&) = delete;

  Handle handle() const { return fd_; }

 private:
  Handle fd_;
};

// Creates `dir` with its parents, opens `dir`/"update.lock" (never through a link, never
// truncating it) and locks it without waiting. A lock held elsewhere, in this process or
// another, fails at once with "Лаунчер уже занят" and the system's error as its cause. Once
// locked, the temporary files of an interrupted `save` in `dir` are removed.
Result<LockFile> lock(const std::filesystem::path& dir);

// Opens `path` (never through a link, never truncating it) and locks it exclusively, waiting for
// any other holder, in this process or another. For a short read, change and save of a file that
// several operations share; the folder's temporary files are left alone.
Result<LockFile> lock_waiting(const std::filesystem::path& path);

}  // namespace vk::os
