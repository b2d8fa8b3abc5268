#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "os/random.h"
#include "os/system_error.h"
#include "os/whole_file.h"

namespace vk::os {
namespace {

namespace fs = std::filesystem;

class Fd {
 public:
  Fd(int fd, const fs::path& path) : fd_(fd), path_(path) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error close gives (a write error may only show up here).
  Result<void> close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(system_error("close", path_));
    return {};
  }

 private:
  int fd_;
  const fs::path& path_;  // named in errors
};

// The folder part of `path`, "." for a bare name.
fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

Result<void> write_all(int fd, const fs::path& path, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error("write", path));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A temporary file's name as `save` gives it: ".tmp" and six ASCII letters or digits.
bool temporary_name(std::string_view name) {
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  for (char c : name.substr(4)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// `expected`: the size the file had when it was opened, so that the text is read into one
// buffer of its size rather than one doubled as it grows.
Result<std::string> read_all(int fd, const fs::path& path, std::size_t limit, std::size_t expected = 0) {
  std::string out;
  out.reserve(std::min(expected, limit));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error("read", path));
    }
    if (n == 0) return out;
    if (static_cast<std::size_t>(n) > limit - out.size()) {
      return std::unexpected(call_error("read", path, Error(fmt::format("file larger than {} bytes", limit))));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<PendingSave> begin_save(const fs::path& path, std::string_view bytes) {
  const fs::path folder = folder_of(path);
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(system_error("open", folder));
  PendingSave pending(dir, path);
  for (int attempt = 0; pending.fd_ < 0; ++attempt) {
    VK_TRY_ASSIGN(auto suffix, random_alnum(6));
    pending.temp_ = ".tmp" + suffix;
    pending.fd_ = ::openat(dir, pending.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (pending.fd_ < 0) {
      pending.temp_.clear();
      if (errno != EEXIST || attempt > 16) return std::unexpected(system_error("create", folder / (".tmp" + suffix)));
    }
  }
  VK_TRY(write_all(pending.fd_, folder / pending.temp_, bytes));  // the destructor removes the temporary file
  return pending;
}

PendingSave::PendingSave(PendingSave&& other) noexcept
    : fd_(other.fd_), folder_(other.folder_), temp_(std::move(other.temp_)), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.folder_ = -1;
  other.temp_.clear();
}

PendingSave::~PendingSave() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlinkat(folder_, temp_.c_str(), 0);
  if (folder_ >= 0) ::close(folder_);
}

Result<void> PendingSave::finish() { return complete(true); }

Result<void> PendingSave::complete(bool flush) {
  const fs::path temp = folder_of(path_) / temp_;
  if (flush && ::fsync(fd_) != 0) return std::unexpected(system_error("sync", temp));
  Fd file(fd_, temp);
  fd_ = -1;
  VK_TRY(file.close());  // the destructor removes the temporary file
  std::string name = path_.filename().string();
  if (::renameat(folder_, temp_.c_str(), folder_, name.c_str()) != 0) {
    return std::unexpected(system_error("rename " + temp.string() + " to", path_));
  }
  temp_.clear();
  // The target holds the new bytes from here on; a failure to make the rename durable cannot
  // undo it, and reporting one would make the caller act as if the old file were still there.
  if (flush) (void)::fsync(folder_);
  return {};
}

Result<void> save(const fs::path& path, std::string_view bytes) {
  VK_TRY_ASSIGN(auto pending, begin_save(path, bytes));
  return pending.finish();
}

Result<void> save_unflushed(const fs::path& path, std::string_view bytes) {
  VK_TRY_ASSIGN(auto pending, begin_save(path, bytes));
  return pending.complete(false);
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error("open", path));
  Fd file(fd, path);
  return read_all(file.get(), path, std::string().max_size());
}

Result<std::string> read_file(const fs::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error("open", path));
  Fd file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(system_error("stat", path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(call_error("read", path, Error("not a regular file")));
  return read_all(file.get(), path, limit, static_cast<std::size_t>(st.st_size));
}

Result<void> remove_temporaries(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(system_error("open", folder));
  Result<void> result;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) result = std::unexpected(system_error("read", folder));
      break;
    }
    if (!temporary_name(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) != 0 && errno != ENOENT) {
      result = std::unexpected(system_error("remove", folder / entry->d_name));
      break;
    }
  }
  ::closedir(dir);
  return result;
}

namespace {

Result<void> create_new(const fs::path& path, std::string_view bytes, mode_t mode, bool flush) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(system_error("create", path));
  Fd file(fd, path);
  auto written = [&]() -> Result<void> {
    // The umask may only take rights away; make sure of the exact mode anyway.
    if (::fchmod(file.get(), mode) != 0) return std::unexpected(system_error("chmod", path));
    VK_TRY(write_all(file.get(), path, bytes));
    if (flush && ::fsync(file.get()) != 0) return std::unexpected(system_error("sync", path));
    return file.close();
  }();
  if (!written) ::unlink(path.c_str());
  return written;
}

}  // namespace

Result<void> create_private(const fs::path& path, std::string_view bytes) {
  return create_new(path, bytes, 0600, true);
}

Result<void> write_new_file(const fs::path& path, std::string_view bytes, bool executable) {
  // unlink removes a link itself, never what it points to.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(system_error("remove", path));
  return create_new(path, bytes, executable ? 0755 : 0644, false);
}

Result<void> sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error("open", folder));
  Fd dir(fd, folder);
  if (::fsync(dir.get()) != 0) return std::unexpected(system_error("sync", folder));
  return {};
}

}  // namespace vk::os
