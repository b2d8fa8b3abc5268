// Whole-file reading and the atomic whole-file write `save` on Windows.
#include "os/wide_win32.h"

#include <sddl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "os/random.h"
#include "os/whole_file.h"

namespace vk::os {
namespace {

namespace fs = std::filesystem;

HANDLE raw(Handle handle) { return static_cast<HANDLE>(handle); }

// The folder part of `path`, "." for a bare name.
fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

Result<void> write_all(HANDLE handle, const fs::path& path, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30)), &written, nullptr)) {
      return std::unexpected(last_error("write", path));
    }
    bytes.remove_prefix(written);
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

Result<std::string> read_all(HANDLE handle, const fs::path& path, std::size_t limit, std::size_t expected = 0) {
  std::string out;
  out.reserve(std::min(expected, limit));
  std::vector<char> buffer(65536);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      if (GetLastError() == ERROR_HANDLE_EOF || GetLastError() == ERROR_BROKEN_PIPE) return out;
      return std::unexpected(last_error("read", path));
    }
    if (got == 0) return out;
    if (got > limit - out.size()) {
      return std::unexpected(call_error("read", path, Error(fmt::format("file larger than {} bytes", limit))));
    }
    out.append(buffer.data(), got);
  }
}

// The folder of a save, open for listing and, where the system lets it, for flushing its entries.
HANDLE open_folder(const fs::path& folder) {
  const std::wstring path = long_path(folder);
  for (DWORD access : {DWORD{GENERIC_READ | GENERIC_WRITE}, DWORD{GENERIC_READ}}) {
    HANDLE handle = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return handle;
    if (GetLastError() != ERROR_ACCESS_DENIED) break;
  }
  return nullptr;
}

// The rename of `save`: the open temporary file takes the name `name` in its own folder `folder`,
// replacing what had it, with POSIX semantics where the volume offers them (a file that another
// process holds open is replaced too).
bool rename_open(HANDLE file, HANDLE folder, const std::wstring& name) {
  constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);  // see delete_open
  constexpr DWORD kReplace = 0x1, kPosix = 0x2;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS, _POSIX_SEMANTICS
  std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  if (info == nullptr) return false;
  info->RootDirectory = folder;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), info->FileName);
  info->Flags = kReplace | kPosix;
  if (SetFileInformationByHandle(file, kRenameInfoEx, info, static_cast<DWORD>(buffer.size()))) return true;
  info->Flags = 0;
  info->ReplaceIfExists = TRUE;
  return SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
}

}  // namespace

Result<PendingSave> begin_save(const fs::path& path, std::string_view bytes) {
  const fs::path folder = folder_of(path);
  HANDLE dir = open_folder(folder);
  if (dir == nullptr) return std::unexpected(last_error("open", folder));
  PendingSave pending(dir, path);
  for (int attempt = 0; pending.fd_ == kNoHandle; ++attempt) {
    VK_TRY_ASSIGN(auto suffix, random_alnum(6));
    pending.temp_ = ".tmp" + suffix;
    auto made = open_at(dir, pending.temp_, folder / to_path(pending.temp_), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_CREATE,
                        FILE_NON_DIRECTORY_FILE);
    if (made) {
      pending.fd_ = made->release();
      break;
    }
    pending.temp_.clear();
    if (attempt > 16 || GetLastError() != ERROR_FILE_EXISTS) return std::unexpected(made.error());
  }
  VK_TRY(write_all(raw(pending.fd_), folder / to_path(pending.temp_), bytes));  // the destructor removes the temporary file
  return pending;
}

PendingSave::PendingSave(PendingSave&& other) noexcept
    : fd_(other.fd_), folder_(other.folder_), temp_(std::move(other.temp_)), path_(std::move(other.path_)) {
  other.fd_ = kNoHandle;
  other.folder_ = kNoHandle;
  other.temp_.clear();
}

PendingSave::~PendingSave() {
  if (fd_ != kNoHandle && !temp_.empty()) (void)delete_open(raw(fd_), path_);
  if (fd_ != kNoHandle) CloseHandle(raw(fd_));
  if (fd_ == kNoHandle && !temp_.empty()) {
    if (auto left = open_at(raw(folder_), temp_, path_, DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE)) {
      (void)delete_open(left->get(), path_);
    }
  }
  if (folder_ != kNoHandle) CloseHandle(raw(folder_));
}

Result<void> PendingSave::finish() { return complete(true); }

Result<void> PendingSave::complete(bool flush) {
  const fs::path temp = folder_of(path_) / to_path(temp_);
  if (flush && !FlushFileBuffers(raw(fd_))) return std::unexpected(last_error("sync", temp));
  const std::wstring name = wide(path_text(path_.filename()));
  if (rename_open(raw(fd_), raw(folder_), name)) {
    temp_.clear();
  } else {
    DWORD code = GetLastError();
    // Where renaming an open file is refused, the file is closed and renamed by its path.
    HANDLE file = raw(fd_);
    fd_ = kNoHandle;
    if (!CloseHandle(file)) return std::unexpected(last_error("close", temp));
    if (!MoveFileExW(long_path(temp).c_str(), long_path(path_).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      code = GetLastError();
      return std::unexpected(windows_error("rename " + path_text(temp) + " to", path_, code));
    }
    temp_.clear();
  }
  if (fd_ != kNoHandle) {
    HANDLE file = raw(fd_);
    fd_ = kNoHandle;
    CloseHandle(file);
  }
  // The target holds the new bytes from here on; a failure to make the rename durable cannot
  // undo it, and reporting one would make the caller act as if the old file were still there.
  if (flush) (void)FlushFileBuffers(raw(folder_));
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

namespace {

// Opens `path` for reading, a folder too (so that it is refused as one, not as a denial).
HANDLE open_reading(const fs::path& path) {
  HANDLE handle = CreateFileW(long_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  OwnedHandle file(open_reading(path));
  if (!file) return std::unexpected(last_error("open", path));
  return read_all(file.get(), path, std::string().max_size());
}

Result<std::string> read_file(const fs::path& path, std::size_t limit) {
  OwnedHandle file(open_reading(path));
  if (!file) return std::unexpected(last_error("open", path));
  VK_TRY_ASSIGN(auto kind, entry_kind(file.get(), path));
  // A link was followed to what it names; anything but a file is refused.
  if (kind == EntryKind::folder || kind == EntryKind::other) {
    return std::unexpected(call_error("read", path, Error("not a regular file")));
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return std::unexpected(last_error("stat", path));
  return read_all(file.get(), path, limit, static_cast<std::size_t>(size.QuadPart));
}

Result<void> remove_temporaries(const fs::path& folder) {
  OwnedHandle dir(open_reading(folder));
  if (!dir) return std::unexpected(last_error("open", folder));
  return list_folder(dir.get(), folder, [&](const ListedEntry& entry) -> Result<void> {
    if (!temporary_name(entry.name)) return {};
    if ((entry.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) return {};
    auto file = open_at(dir.get(), entry.name, folder / to_path(entry.name), DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
    if (!file) return file.error().kind() == Error::Kind::missing ? Result<void>{} : std::unexpected(Error("remove", file.error()));
    auto kind = entry_kind_at(dir.get(), entry.name, file->get(), folder / to_path(entry.name));
    if (!kind || *kind != EntryKind::file) return {};
    return delete_open(file->get(), folder / to_path(entry.name));
  });
}

namespace {

// `owner_only`: readable and writable by the file's owner alone (a protected DACL), as mode 0600
// is on POSIX; else the rights the folder hands down.
Result<void> create_new(const fs::path& path, std::string_view bytes, bool owner_only, bool flush) {
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (owner_only) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor, nullptr)) {
      return std::unexpected(last_error("create", path));
    }
    security.lpSecurityDescriptor = descriptor;
  }
  // CREATE_NEW refuses an existing name, a link there included: none is followed.
  HANDLE handle = CreateFileW(long_path(path).c_str(), GENERIC_WRITE | DELETE, 0, &security, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DWORD code = GetLastError();
  if (descriptor != nullptr) LocalFree(descriptor);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(windows_error("create", path, code));
  OwnedHandle file(handle);
  auto written = [&]() -> Result<void> {
    VK_TRY(write_all(file.get(), path, bytes));
    if (flush && !FlushFileBuffers(file.get())) return std::unexpected(last_error("sync", path));
    return {};
  }();
  if (!written) (void)delete_open(file.get(), path);
  file.reset();
  return written;
}

}  // namespace

Result<void> create_private(const fs::path& path, std::string_view bytes) { return create_new(path, bytes, true, true); }

// Windows has no mode for running a program: `executable` changes nothing there.
Result<void> write_new_file(const fs::path& path, std::string_view bytes, bool) {
  // The entry itself goes, a link too, never what it names: DeleteFileW removes a link's own name.
  const std::wstring name = long_path(path);
  DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return std::unexpected(windows_error("remove", path, ERROR_DIRECTORY));
  }
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(name.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // A link to a folder is a folder's name: RemoveDirectoryW takes the link, not the folder.
    bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(name.c_str()) : DeleteFileW(name.c_str());
    if (!removed && GetLastError() != ERROR_FILE_NOT_FOUND) return std::unexpected(last_error("remove", path));
  }
  return create_new(path, bytes, false, false);
}

Result<void> sync_folder(const fs::path& folder) {
  OwnedHandle dir(open_folder(folder));
  if (!dir) return std::unexpected(last_error("open", folder));
  // Windows flushes a folder's entries where the file system allows it; where it refuses, the
  // entries are as durable as that file system makes them.
  if (!FlushFileBuffers(dir.get()) && GetLastError() != ERROR_ACCESS_DENIED && GetLastError() != ERROR_INVALID_FUNCTION) {
    return std::unexpected(last_error("sync", folder));
  }
  return {};
}

}  // namespace vk::os
