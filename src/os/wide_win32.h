// What the Windows files of the os layer share: UTF-8 and UTF-16 at the system's boundary, long
// paths, the system's errors, and a handle closed on every path.
#pragma once
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/path_text.h"
#include "os/system_error.h"

namespace vk::os {

std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view text);

// A path of our API as Windows names it, with backslashes between its parts. Paths from UTF-8
// text are made by to_path() (os/path_text.h).
std::wstring native_text(const std::filesystem::path& path);
// native_text() made absolute and given the "\\?\" prefix, so that no length limit of 260 applies.
std::wstring long_path(const std::filesystem::path& path);
// A path from the system (UTF-16) as our API holds it.
std::filesystem::path from_native(std::wstring_view text);

// "CALL PATH: the system's text for `code`", as system_error() does for POSIX's numbers.
inline Error last_error(std::string_view call, const std::filesystem::path& path = {}) {
  return windows_error(call, path, GetLastError());
}

// Block cloning (ReFS), which mingw-w64's headers do not declare.
constexpr DWORD kDuplicateExtents = 0x00098344;      // FSCTL_DUPLICATE_EXTENTS_TO_FILE
constexpr DWORD kIntegrityInformation = 0x0009027C;  // FSCTL_GET_INTEGRITY_INFORMATION
constexpr DWORD kBlockRefcounting = 0x08000000;      // FILE_SUPPORTS_BLOCK_REFCOUNTING
struct DuplicateExtents {
  HANDLE source;
  LARGE_INTEGER source_offset;
  LARGE_INTEGER target_offset;
  LARGE_INTEGER length;
};
struct IntegrityInformation {
  WORD checksum_algorithm;
  WORD reserved;
  DWORD flags;
  DWORD checksum_chunk_size;
  DWORD cluster_size;
};

// A handle closed on every path.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  HANDLE release() {
    HANDLE out = handle_;
    handle_ = nullptr;
    return out;
  }
  void reset() {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Opens `path` itself, never what a link, junction or other reparse point there names:
// FILE_FLAG_OPEN_REPARSE_POINT, with backup semantics so that folders open too. Returns nullptr
// with the system's error left in GetLastError().
HANDLE open_entry(const std::filesystem::path& path, DWORD access, DWORD disposition, DWORD flags = 0);

// Opens the entry `name` of the open folder `folder` (never a path: a name of one part) itself,
// never what a reparse point there names, as NtCreateFile does with `disposition` (FILE_OPEN,
// FILE_CREATE, FILE_OPEN_IF) and `options` (FILE_DIRECTORY_FILE, FILE_NON_DIRECTORY_FILE);
// reads and writes on the handle are synchronous. Fails with the system's error naming `path`,
// which GetLastError() also returns right after.
Result<OwnedHandle> open_at(HANDLE folder, std::string_view name, const std::filesystem::path& path, DWORD access,
                            ULONG disposition, ULONG options = 0);

// An entry of a folder as its listing gives it.
struct ListedEntry {
  std::string name;  // UTF-8
  DWORD attributes = 0;
  std::uint64_t size = 0;
  std::uint64_t id = 0;  // the file's number on its volume
};
// Calls `visit` for every entry of the open folder `folder` but "." and "..", in the system's order.
Result<void> list_folder(HANDLE folder, const std::filesystem::path& path,
                         const std::function<Result<void>(const ListedEntry&)>& visit);

// Removes the open entry `handle` (a folder must be empty) even when it is read-only: its name is
// gone at once where the volume allows, else once the last handle on it is closed.
Result<void> delete_open(HANDLE handle, const std::filesystem::path& path);

// Creates the folder `path` with its parents, as std::filesystem::create_directories does; an
// existing folder is no error, an entry of another kind there is.
Result<void> make_folders(const std::filesystem::path& path);

// What an open handle is.
enum class EntryKind { folder, file, link, other };
Result<EntryKind> entry_kind(HANDLE handle, const std::filesystem::path& path);
// What the entry `name` of the open folder `folder`, opened by open_at() as `handle`, is.
Result<EntryKind> entry_kind_at(HANDLE folder, std::string_view name, HANDLE handle, const std::filesystem::path& path);

}  // namespace vk::os
