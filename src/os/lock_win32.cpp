// The folder lock on Windows: LockFileEx, exclusive and failing at once, over the whole range.
#include "os/wide_win32.h"

#include "os/lock.h"
#include "os/whole_file.h"

namespace vk::os {

LockFile::~LockFile() {
  // Closing the handle releases its lock.
  if (fd_ != kNoHandle) CloseHandle(static_cast<HANDLE>(fd_));
}

namespace {

// Opens `path` for locking: never through a link, never truncating, a regular file only.
Result<LockFile> open_lock_file(const std::filesystem::path& path) {
  HANDLE handle = open_entry(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (handle == nullptr) return std::unexpected(last_error("open", path));
  LockFile file(handle);
  VK_TRY_ASSIGN(auto kind, entry_kind(handle, path));
  // Wine follows a Unix symbolic link even so, but shows it in the name's attributes.
  DWORD attributes = GetFileAttributesW(long_path(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) kind = EntryKind::link;
  if (kind == EntryKind::link) return std::unexpected(call_error("open", path, Error("Too many levels of symbolic links")));
  if (kind != EntryKind::file) return std::unexpected(call_error("open", path, Error("not a regular file")));
  return file;
}

bool lock_whole(LockFile& file, DWORD flags) {
  OVERLAPPED from_start{};
  return LockFileEx(static_cast<HANDLE>(file.handle()), LOCKFILE_EXCLUSIVE_LOCK | flags, 0, MAXDWORD, MAXDWORD,
                    &from_start) != 0;
}

}  // namespace

Result<LockFile> lock(const std::filesystem::path& dir) {
  VK_TRY(make_folders(dir));
  // The lock belongs to the handle, so a second open in this process is refused too.
  const std::filesystem::path path = dir / "update.lock";
  VK_TRY_ASSIGN(LockFile file, open_lock_file(path));
  if (!lock_whole(file, LOCKFILE_FAIL_IMMEDIATELY)) return fail("Лаунчер уже занят", last_error("lock", path));
  // Only the lock's holder writes in the folder, so a temporary file of `save` found now was left
  // by a process that ended in the middle of one. Clearing them up is no part of taking the lock.
  (void)remove_temporaries(dir);
  return file;
}

Result<LockFile> lock_waiting(const std::filesystem::path& path) {
  VK_TRY_ASSIGN(LockFile file, open_lock_file(path));
  if (!lock_whole(file, 0)) return std::unexpected(last_error("lock", path));
  return file;
}

}  // namespace vk::os
