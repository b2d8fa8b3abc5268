// An open folder on Windows: every entry is opened relative to the folder's handle (NtCreateFile
// with a root), never through a link, junction or other reparse point.
#include "os/wide_win32.h"

#include <winioctl.h>

#include <optional>
#include <string>

#include "os/folder.h"

namespace vk::os {
namespace {

HANDLE raw(Handle handle) { return static_cast<HANDLE>(handle); }

// The errors that the POSIX form gives these refusals, so that callers read one text.
Error looped(const std::filesystem::path& path) {
  return call_error("open", path, Error("Too many levels of symbolic links"));
}
Error not_folder(const std::filesystem::path& path) {
  return call_error("open", path, Error("Not a directory", Error::Kind::missing));
}

bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first{}, second{};
  return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

// Read-only when the mode lets no one write: Windows' one right of that kind.
Result<void> apply_mode(HANDLE handle, const std::filesystem::path& path, unsigned mode) {
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info)) return std::unexpected(last_error("chmod", path));
  DWORD attributes = (mode & 0222) == 0 ? info.FileAttributes | FILE_ATTRIBUTE_READONLY
                                        : info.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  if (attributes == info.FileAttributes) return {};
  FILE_BASIC_INFO change{};
  change.FileAttributes = attributes;
  if (!SetFileInformationByHandle(handle, FileBasicInfo, &change, sizeof change)) {
    return std::unexpected(last_error("chmod", path));
  }
  return {};
}

// Removes everything in the open folder `folder`, then the folder itself.
Result<void> remove_tree(HANDLE folder, const std::filesystem::path& path) {
  std::vector<std::string> names;
  VK_TRY(list_folder(folder, path, [&](const ListedEntry& entry) -> Result<void> {
    names.push_back(entry.name);
    return {};
  }));
  for (const std::string& name : names) {
    const std::filesystem::path inner = path / to_path(name);
    auto entry = open_at(folder, name, inner, DELETE | FILE_LIST_DIRECTORY | FILE_WRITE_ATTRIBUTES, FILE_OPEN);
    if (!entry) {
      if (entry.error().kind() == Error::Kind::missing) continue;
      return std::unexpected(entry.error());
    }
    VK_TRY_ASSIGN(auto kind, entry_kind_at(folder, name, entry->get(), inner));
    // A reparse point is removed itself; what it names is left alone.
    if (kind == EntryKind::folder) {
      VK_TRY(remove_tree(entry->get(), inner));
    } else {
      VK_TRY(delete_open(entry->get(), inner));
    }
  }
  return delete_open(folder, path);
}

}  // namespace

Result<Folder> Folder::open(const std::filesystem::path& path) {
  // The folder itself as given: a link to it is followed, as on the path's way.
  HANDLE handle = CreateFileW(long_path(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error("open", path));
  Folder folder(handle, path);
  VK_TRY_ASSIGN(auto kind, entry_kind(handle, path));
  if (kind != EntryKind::folder) return std::unexpected(not_folder(path));
  return folder;
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ != kNoHandle) CloseHandle(raw(fd_));
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = kNoHandle;
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ != kNoHandle) CloseHandle(raw(fd_));
}

Result<Folder::Kind> Folder::kind(std::string_view name) const {
  auto entry = open_at(raw(fd_), name, path_ / to_path(name), 0, FILE_OPEN);
  if (!entry) {
    if (entry.error().kind() == Error::Kind::missing) return Kind::missing;
    return std::unexpected(entry.error());
  }
  VK_TRY_ASSIGN(auto kind, entry_kind_at(raw(fd_), name, entry->get(), path_ / to_path(name)));
  switch (kind) {
    case EntryKind::folder: return Kind::folder;
    case EntryKind::file: return Kind::file;
    case EntryKind::link: return Kind::link;
    case EntryKind::other: break;
  }
  return Kind::other;
}

Result<Folder> Folder::open_child(std::string_view name) const {
  const std::filesystem::path path = path_ / to_path(name);
  VK_TRY_ASSIGN(auto entry, open_at(raw(fd_), name, path, FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_OPEN));
  VK_TRY_ASSIGN(auto kind, entry_kind_at(raw(fd_), name, entry.get(), path));
  if (kind == EntryKind::link) return std::unexpected(looped(path));
  if (kind != EntryKind::folder) return std::unexpected(not_folder(path));
  return Folder(entry.release(), path);
}

Result<Folder> Folder::folder(std::string_view name) const { return open_child(name); }

Result<Folder> Folder::make_folder(std::string_view name) const {
  auto made = open_at(raw(fd_), name, path_ / to_path(name), FILE_LIST_DIRECTORY, FILE_OPEN_IF, FILE_DIRECTORY_FILE);
  if (!made) {
    // An entry of another kind is there: opening it tells which.
    auto there = kind(name);
    if (!there || *there == Kind::missing) return std::unexpected(made.error());
  }
  return open_child(name);
}

Result<File> Folder::file(std::string_view name, File::Mode mode) const {
  const std::filesystem::path path = path_ / to_path(name);
  DWORD access = mode == File::Mode::read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  VK_TRY_ASSIGN(auto entry,
                open_at(raw(fd_), name, path, access, mode == File::Mode::read ? FILE_OPEN : FILE_OPEN_IF));
  VK_TRY_ASSIGN(auto kind, entry_kind_at(raw(fd_), name, entry.get(), path));
  if (kind == EntryKind::link) return std::unexpected(looped(path));
  if (kind != EntryKind::file) return std::unexpected(call_error("open", path, Error("not a regular file")));
  return File(entry.release(), path);
}

Result<void> Folder::remove(std::string_view name) const {
  const std::filesystem::path path = path_ / to_path(name);
  auto entry = open_at(raw(fd_), name, path, DELETE | FILE_LIST_DIRECTORY | FILE_WRITE_ATTRIBUTES, FILE_OPEN);
  if (!entry) {
    if (entry.error().kind() == Error::Kind::missing) return {};
    return std::unexpected(entry.error());
  }
  VK_TRY_ASSIGN(auto kind, entry_kind_at(raw(fd_), name, entry->get(), path));
  if (kind == EntryKind::folder) return remove_tree(entry->get(), path);
  return delete_open(entry->get(), path);
}

namespace {

// Gives `target` (new, empty) the blocks of `source` where the volume shares blocks between files
// (ReFS); false where it does not or refuses.
bool clone_blocks(HANDLE source, HANDLE target) {
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(target, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) ||
      (flags & kBlockRefcounting) == 0) {
    return false;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(source, &size)) return false;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile = size;
  if (!SetFileInformationByHandle(target, FileEndOfFileInfo, &end, sizeof end)) return false;
  if (size.QuadPart == 0) return true;
  // The range is whole clusters (ReFS has 4 or 64 KiB: a multiple of both); the file's end cuts
  // the last one.
  const LONGLONG unit = 64 * 1024;
  DuplicateExtents copy{source, {}, {}, {}};
  copy.length.QuadPart = (size.QuadPart + unit - 1) / unit * unit;
  DWORD returned = 0;
  return DeviceIoControl(target, kDuplicateExtents, &copy, sizeof copy, nullptr, 0, &returned, nullptr) != 0;
}

}  // namespace

Linked Folder::link_into(const Folder& to, std::string_view name, unsigned mode, LinkWays ways) const {
  const std::string entry(name);
  // Whatever is at the new name goes; the caller has decided that this file belongs there.
  if (!to.remove(entry)) return Linked::none;
  auto source = open_at(raw(fd_), entry, path_ / to_path(entry), GENERIC_READ | FILE_WRITE_ATTRIBUTES, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  if (!source) return Linked::none;
  auto kind = entry_kind_at(raw(fd_), entry, source->get(), path_ / to_path(entry));
  if (!kind || *kind != EntryKind::file) return Linked::none;
  if (ways.clone) {
    auto clone = open_at(raw(to.fd_), entry, to.path_ / to_path(entry), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_CREATE,
                         FILE_NON_DIRECTORY_FILE);
    if (clone) {
      // A clone is a file of its own: its block map must reach the device like written data.
      if (clone_blocks(source->get(), clone->get()) && apply_mode(clone->get(), to.path_ / to_path(entry), mode) &&
          FlushFileBuffers(clone->get())) {
        return Linked::clone;
      }
      (void)delete_open(clone->get(), to.path_ / to_path(entry));
    }
  }
  if (ways.hard_link &&
      CreateHardLinkW(long_path(to.path_ / to_path(entry)).c_str(), long_path(path_ / to_path(entry)).c_str(), nullptr)) {
    // The names may have been given to other files (or links) since the source was opened: only
    // the file that was opened and checked is accepted. Its mode is the one both names share.
    auto made = open_at(raw(to.fd_), entry, to.path_ / to_path(entry), DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
    if (made && same_file(made->get(), source->get()) && apply_mode(source->get(), path_ / to_path(entry), mode)) {
      return Linked::hard_link;
    }
    if (made) (void)delete_open(made->get(), to.path_ / to_path(entry));
  }
  return Linked::none;
}

}  // namespace vk::os
