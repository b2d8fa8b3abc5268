// The folder lock on Windows: LockFileEx, exclusive and failing at once, over the whole range.
#include "os/wide_win32.h"

#include "os/lock.h"
#include "os/whole_file.h"

namespace vk::os {

LockFile::~LockFile() {
  // Closing the handle releases its lock.
  if (fd_ != kNoHandle) CloseHandle(static_cast<HANDLE>(fd_));
}

Result<LockFile> lock(const std::filesystem::path& dir) {
  VK_TRY(make_folders(dir));
  // The lock belongs to the handle, so a second open in this process is refused too. A link in
  // the lock file's place is refused rather than followed, and nothing is truncated: the file's
  // content has no meaning.
  const std::filesystem::path path = dir / "update.lock";
  HANDLE handle = open_entry(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (handle == nullptr) return std::unexpected(last_error("open", path));
  LockFile file(handle);
  auto kind = entry_kind(handle, path);
  if (!kind) return std::unexpected(kind.error());
  // Wine follows a Unix symbolic link even so, but shows it in the name's attributes.
  DWORD attributes = GetFileAttributesW(long_path(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) kind = EntryKind::link;
  if (*kind == EntryKind::link) return std::unexpected(call_error("open", path, Error("Too many levels of symbolic links")));
  if (*kind != EntryKind::file) return std::unexpected(call_error("open", path, Error("not a regular file")));
  OVERLAPPED from_start{};
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &from_start)) {
    return fail("Лаунчер уже занят", last_error("lock", path));
  }
  // Only the lock's holder writes in the folder, so a temporary file of `save` found now was left
  // by a process that ended in the middle of one. Clearing them up is no part of taking the lock.
  (void)remove_temporaries(dir);
  return file;
}

}  // namespace vk::os
