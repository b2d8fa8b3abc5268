#include <fcntl.h>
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

Result<void> Folder::remove(std::string_view name) const {
  std::string entry(name);
  if (::unlinkat(fd_, entry.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR) return std::unexpected(system_error("remove", path_ / entry));
  // remove_all never follows a link: a link inside is removed as a link.
  std::error_code ec;
  std::filesystem::remove_all(path_ / entry, ec);
  if (ec) return std::unexpected(system_error("remove", path_ / entry, ec));
  return {};
}

namespace {

Result<File> reach(const Folder& root, std::string_view relative, bool make) {
  std::optional<Folder> inner;
  for (;;) {
    const Folder& at = inner ? *inner : root;
    auto slash = relative.find('/');
    bool last = slash == std::string_view::npos;
    std::string_view name = relative.substr(0, slash);
    if (make) {
      auto kind = at.kind(name);
      if (!kind) return std::unexpected(kind.error());
      Folder::Kind wanted = last ? Folder::Kind::file : Folder::Kind::folder;
      if (*kind != wanted && *kind != Folder::Kind::missing) VK_TRY(at.remove(name));
    }
    if (last) return at.file(name, make ? File::Mode::read_write : File::Mode::read);
    auto next = make ? at.make_folder(name) : at.folder(name);
    if (!next) return std::unexpected(next.error());
    inner = std::move(*next);
    relative.remove_prefix(slash + 1);
  }
}

}  // namespace

Result<File> open_below(const Folder& root, std::string_view relative) { return reach(root, relative, false); }

Result<File> make_below(const Folder& root, std::string_view relative) { return reach(root, relative, true); }

}  // namespace vk::os
