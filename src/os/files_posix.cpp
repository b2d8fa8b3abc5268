/*
 * Replaces whole files through a temporary neighbour. `begin_save` creates and fills the temporary
 * file, and the `PendingSave` it returns owns both descriptor and name; `complete` then closes the
 * file and renames it over the target, with flushes before and after if asked. Until the rename
 * succeeds, dropping the `PendingSave` removes the temporary file. Reading a file and creating a
 * private one use the small descriptor owner `Fd` instead.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/files.h"
#include "os/random.h"
#include "os/system_error.h"

namespace vk::os {
namespace {

namespace fs = std::filesystem;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error close gives (a write error may only show up here).
  Result<void> close() {
    // Cleared first, so the destructor leaves the descriptor alone even after a failed close. Call
    // this once: a second call would pass -1 to `::close` and report an error.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(system_error());
    return {};
  }

 private:
  int fd_;
};

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<PendingSave> begin_save(const fs::path& path, std::string_view bytes) {
  fs::path folder = path.parent_path();
  // A bare file name has no parent; its temporary file belongs in the working directory. Sharing
  // the target's folder matters because `rename` cannot cross file systems.
  if (folder.empty()) folder = ".";
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    auto suffix = random_alnum(6);
    if (!suffix) return std::unexpected(suffix.error());
    temp = folder / (".tmp" + *suffix);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // O_EXCL refuses a name already taken, and a new suffix is drawn. Attempts count from 0, so
    // the 18th collision in a row (attempt 17) is returned as an error; any other error ends the
    // loop at once.
    if (fd < 0 && (errno != EEXIST || attempt > 16)) return std::unexpected(system_error());
  }
  // Takes ownership before the first byte is written, so that the early return below cleans up.
  PendingSave pending(fd, std::move(temp), path);
  VK_TRY(write_all(fd, bytes));  // the destructor removes the temporary file
  return pending;
}

PendingSave::PendingSave(PendingSave&& other) noexcept
    : fd_(other.fd_), temp_(std::move(other.temp_)), path_(std::move(other.path_)) {
  other.fd_ = -1;
  // A moved-from path need not be empty; a name left here would make the old object's destructor
  // unlink the file the new one owns.
  other.temp_.clear();
}

PendingSave::~PendingSave() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<void> PendingSave::finish() { return complete(true); }

Result<void> PendingSave::complete(bool flush) {
  auto renamed = [&]() -> Result<void> {
    // Flushed before the rename, so that after a crash `path` does not name a file whose bytes
    // never reached the device.
    if (flush && ::fsync(fd_) != 0) return std::unexpected(system_error());
    Fd file(fd_);
    // `file` owns the descriptor now; leaving the number here would make the destructor close it
    // twice.
    fd_ = -1;
    VK_TRY(file.close());
    if (::rename(temp_.c_str(), path_.c_str()) != 0) return std::unexpected(system_error());
    // The temporary name no longer exists, and an empty path tells the destructor to unlink
    // nothing.
    temp_.clear();
    return {};
  }();
  if (!renamed) return renamed;  // the destructor removes the temporary file
  if (!flush) return {};
  fs::path folder = path_.parent_path();
  // The rename itself lasts through a crash only once the folder is flushed. An error from here
  // arrives when `path` already holds the new bytes.
  return sync_folder(folder.empty() ? fs::path(".") : folder);
}

Result<void> save(const fs::path& path, std::string_view bytes) {
  auto pending = begin_save(path, bytes);
  if (!pending) return std::unexpected(std::move(pending).error());
  return pending->finish();
}

Result<void> save_unflushed(const fs::path& path, std::string_view bytes) {
  auto pending = begin_save(path, bytes);
  if (!pending) return std::unexpected(std::move(pending).error());
  return pending->complete(false);
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error());
  Fd file(fd);
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error());
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<void> create_private(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // Returns before the `unlink` below, so a file that already existed is not removed.
  if (fd < 0) return std::unexpected(system_error());
  Fd file(fd);
  auto written = [&]() -> Result<void> {
    // The umask may only take rights away; make sure of the exact mode anyway.
    if (::fchmod(file.get(), 0600) != 0) return std::unexpected(system_error());
    VK_TRY(write_all(file.get(), bytes));
    if (::fsync(file.get()) != 0) return std::unexpected(system_error());
    // Closing belongs to the guarded steps: an error here removes the file as well.
    return file.close();
  }();
  if (!written) ::unlink(path.c_str());
  return written;
}

Result<void> sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error());
  Fd dir(fd);
  if (::fsync(dir.get()) != 0) return std::unexpected(system_error());
  return {};
}

}  // namespace vk::os
