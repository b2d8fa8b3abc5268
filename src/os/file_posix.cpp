/*
 * Carries out a file's operations as direct system calls on one descriptor, with no buffer of its
 * own in between. The object owns that descriptor until close(), a move or the destructor takes it
 * away, and -1 marks an object that owns none. read(), write_all() and seek() share the
 * descriptor's file position, while calls that take an offset leave it alone. Failures carry the
 * path kept since opening, but the queries and hints about block sharing and reading ahead fall
 * back to a plain answer or to silence.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "os/file.h"
#include "os/system_error.h"

namespace vk::os {

Result<File> File::open(const std::filesystem::path& path, Mode mode) {
  int flags = O_CLOEXEC | (mode == Mode::read ? O_RDONLY : O_RDWR | O_CREAT);
  // The mode counts only when O_CREAT makes a new file, and the process's umask may narrow it
  // further.
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return std::unexpected(system_error("open", path));
  return File(fd, path);
}

File& File::operator=(File&& other) noexcept {
  // Moving a file onto itself must do nothing: the steps below would close its descriptor and then
  // forget it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> File::read(std::span<std::uint8_t> out) {
  // A signal that arrives before any byte is read gives EINTR, so the call is repeated. A result
  // of 0 is the end of the file, and fewer bytes than asked for is no error.
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(system_error("read", path_));
  }
}

Result<std::size_t> File::read_at(std::span<std::uint8_t> out, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(system_error("read", path_));
  }
}

Result<void> File::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error("write", path_));
    }
    // One write may take only part: of 10 bytes with 4 written, the last 6 go round again. After
    // an error the bytes already taken stay in the file.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> File::write_all(std::string_view bytes) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<void> File::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
    return std::unexpected(system_error("seek", path_));
  return {};
}

Result<void> File::truncate(std::uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0)
    return std::unexpected(system_error("truncate", path_));
  return {};
}

Result<void> File::allocate(std::uint64_t length) {
  // posix_fallocate never shortens a file, so the length is set first; it also refuses a length of
  // 0, hence the early return.
  VK_TRY(truncate(length));
  if (length == 0) return {};
  // Unlike the other calls, this one gives its error as its result.
  if (int error = ::posix_fallocate(fd_, 0, static_cast<off_t>(length)); error != 0) {
    return std::unexpected(system_error("allocate", path_, error));
  }
  return {};
}

Result<std::uint64_t> File::size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(system_error("stat", path_));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> File::sync() {
  // fdatasync leaves out metadata such as times, but does flush a changed size, without which new
  // bytes could not be read back.
  if (::fdatasync(fd_) != 0) return std::unexpected(system_error("sync", path_));
  return {};
}

Result<void> File::make_read_only(bool program) {
  if (::fchmod(fd_, program ? 0555 : 0444) != 0) return std::unexpected(system_error("chmod", path_));
  return {};
}

Result<void> File::make_writable() {
  if (::fchmod(fd_, 0644) != 0) return std::unexpected(system_error("chmod", path_));
  return {};
}

Result<bool> File::shared() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(system_error("stat", path_));
  return st.st_nlink > 1;
}

Result<std::int64_t> File::modified() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(system_error("stat", path_));
  // Widened before the multiplication; 2 s and 5 ns give 2'000'000'005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

Result<Identity> File::identity() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(system_error("stat", path_));
  Identity out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  const auto inode = static_cast<std::uint64_t>(st.st_ino);
  // Lowest byte first: inode 0x0102 gives id[0] = 2 and id[1] = 1. The upper eight bytes stay
  // zero.
  for (std::size_t i = 0; i < 8; ++i) out.id[i] = static_cast<std::uint8_t>(inode >> (8 * i));
  out.device = static_cast<std::uint64_t>(st.st_dev);
  return out;
}

Result<void> File::start_sync(std::uint64_t offset, std::uint64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  if (::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) != 0) {
    return std::unexpected(system_error("sync_file_range", path_));
  }
#else
  (void)offset;
  (void)length;
#endif
  return {};
}

FileSystem File::file_system() {
  struct statfs info {};
  if (::fstatfs(fd_, &info) != 0) return FileSystem::other;
  if (info.f_type == BTRFS_SUPER_MAGIC) return FileSystem::btrfs;
  if (info.f_type == XFS_SUPER_MAGIC) return FileSystem::xfs;
  return FileSystem::other;
}

std::uint64_t File::clone_unit() {
  // The file systems that share blocks (btrfs, XFS) take clones of whole blocks of theirs.
  struct statfs info {};
  if (::fstatfs(fd_, &info) != 0 || info.f_bsize <= 0) return 0;
  return static_cast<std::uint64_t>(info.f_bsize);
}

bool File::clone_range(const File& from, std::uint64_t from_offset, std::uint64_t length, std::uint64_t to_offset) {
  // To the system a source length of 0 means everything up to the source's end, so an empty range
  // must not reach it.
  if (length == 0) return true;
  file_clone_range range{};
  range.src_fd = from.fd_;
  range.src_offset = from_offset;
  range.src_length = length;
  range.dest_offset = to_offset;
  return ::ioctl(fd_, FICLONERANGE, &range) == 0;
}

void File::will_read(std::uint64_t offset, std::uint64_t length) {
  (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

// Offset 0 with length 0 covers the whole file, however long it is.
void File::will_read_through() { (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL); }

Result<void> File::close() {
  int fd = fd_;
  // Forgotten before closing, so that the destructor cannot close the same number again after
  // another file has been given it. A second close() finds -1 and succeeds.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(system_error("close", path_));
  return {};
}

}  // namespace vk::os
