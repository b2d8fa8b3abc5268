#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "os/folder.h"
#include "os/system_error.h"

namespace vk::os {

Result<Folder> Folder::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error("open", path));
  return Folder(fd, path);
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Folder::Kind> Folder::kind(std::string_view name) const {
  struct stat st {};
  if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Kind::missing;
    return std::unexpected(system_error("stat", path_ / name));
  }
  if (S_ISLNK(st.st_mode)) return Kind::link;
  if (S_ISDIR(st.st_mode)) return Kind::folder;
  if (S_ISREG(st.st_mode)) return Kind::file;
  return Kind::other;
}

Result<Folder> Folder::open_child(std::string_view name) const {
  std::string entry(name);
  int fd = ::openat(fd_, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error("open", path_ / entry));
  return Folder(fd, path_ / entry);
}

Result<Folder> Folder::folder(std::string_view name) const { return open_child(name); }

Result<Folder> Folder::make_folder(std::string_view name) const {
  if (::mkdirat(fd_, std::string(name).c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(system_error("create", path_ / name));
  }
  return open_child(name);
}

Result<File> Folder::file(std::string_view name, File::Mode mode) const {
  // Without O_NONBLOCK opening a named pipe would wait for the other end.
  int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (mode == File::Mode::read ? O_RDONLY : O_RDWR | O_CREAT);
  const std::filesystem::path path = path_ / name;
  int fd = ::openat(fd_, std::string(name).c_str(), flags, 0644);
  if (fd < 0) return std::unexpected(system_error("open", path));
  File file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(system_error("stat", path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(call_error("open", path, Error("not a regular file")));
  int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    return std::unexpected(system_error("fcntl", path));
  }
  return file;
}

namespace {

// Lets the owner change every folder in the tree `path`, top down, so that each is open for
// writing before its entries are reached. Links are never followed; errors show in the removal.
void open_for_removal(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  constexpr auto all = fs::perms::owner_all;
  std::error_code ec;
  fs::permissions(path, all, fs::perm_options::add, ec);
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->symlink_status(ec).type() == fs::file_type::directory) {
      fs::permissions(it->path(), all, fs::perm_options::add, ec);
    }
    ec.clear();
  }
}

}  // namespace

Result<void> Folder::remove(std::string_view name) const {
  std::string entry(name);
  if (::unlinkat(fd_, entry.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR) return std::unexpected(system_error("remove", path_ / entry));
  // remove_all never follows a link: a link inside is removed as a link.
  std::error_code ec;
  std::filesystem::remove_all(path_ / entry, ec);
  if (ec == std::errc::permission_denied) {
    // A read-only folder inside (an installed build's): its owner may open it and go on.
    open_for_removal(path_ / entry);
    ec.clear();
    std::filesystem::remove_all(path_ / entry, ec);
  }
  if (ec) return std::unexpected(system_error("remove", path_ / entry, ec));
  return {};
}

Linked Folder::link_into(const Folder& to, std::string_view name, unsigned mode, LinkWays ways) const {
  const std::string entry(name);
  // Whatever is at the new name goes; the caller has decided that this file belongs there.
  if (!to.remove(entry)) return Linked::none;
  int source = ::openat(fd_, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (source < 0) return Linked::none;
  File opened(source, path_ / entry);
  struct stat st {};
  if (::fstat(source, &st) != 0 || !S_ISREG(st.st_mode)) return Linked::none;
  if (ways.clone) {
    int clone = ::openat(to.fd_, entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (clone >= 0) {
      // A clone is a file of its own: its block map must reach the device like written data.
      bool made = ::ioctl(clone, FICLONE, source) == 0 && ::fchmod(clone, mode) == 0 && ::fdatasync(clone) == 0;
      made = ::close(clone) == 0 && made;
      if (made) return Linked::clone;
      ::unlinkat(to.fd_, entry.c_str(), 0);
    }
  }
  if (ways.hard_link && ::linkat(fd_, entry.c_str(), to.fd_, entry.c_str(), 0) == 0) {
    // The name may have been given to another file (or a link) since the source was opened: only
    // the file that was opened and checked is accepted. Its mode is the one both names share.
    struct stat made {};
    if (::fstatat(to.fd_, entry.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 && made.st_dev == st.st_dev &&
        made.st_ino == st.st_ino && ((st.st_mode & 07777) == mode || ::fchmod(source, mode) == 0)) {
      return Linked::hard_link;
    }
    ::unlinkat(to.fd_, entry.c_str(), 0);
  }
  return Linked::none;
}

}  // namespace vk::os
