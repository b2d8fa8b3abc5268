// Whole-file reading and the atomic whole-file write `save`.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/handle.h"

namespace vk::os {

// Afterwards `path` holds exactly `bytes`: written to ".tmp" + six random letters and digits in
// the same folder, flushed to the device, renamed over `path`, then the folder is flushed. On
// failure the temporary file is removed and the old content of `path` is untouched. Once the
// rename is done the save has succeeded: a failing flush of the folder after it is not reported,
// since `path` already holds the new bytes and nothing could bring the old ones back.
Result<void> save(const std::filesystem::path& path, std::string_view bytes);

// Like save, without flushing anything to the device (for small files whose loss is harmless).
Result<void> save_unflushed(const std::filesystem::path& path, std::string_view bytes);

// `save` in two steps, for a caller that goes on working while the bytes reach the device:
// begin_save creates and writes the temporary file (the bytes are not needed afterwards), and
// finish flushes it, renames it over the path and flushes the folder. A PendingSave dropped
// without a successful finish removes its temporary file; finish may run on another thread.
class PendingSave {
 public:
  PendingSave(PendingSave&& other) noexcept;
  PendingSave& operator=(PendingSave&&) = delete;
  PendingSave(const PendingSave&) = delete;
  ~PendingSave();

  // The rest of `save`; the error of the step that failed, after which the temporary file is gone.
  Result<void> finish();
  const std::filesystem::path& path() const { return path_; }

 private:
  friend Result<PendingSave> begin_save(const std::filesystem::path& path, std::string_view bytes);
  friend Result<void> save_unflushed(const std::filesystem::path& path, std::string_view bytes);
  PendingSave(Handle folder, std::filesystem::path path) : folder_(folder), path_(std::move(path)) {}
  Result<void> complete(bool flush);

  Handle fd_ = kNoHandle;
  Handle folder_;           // the target's folder, open from the start so that nothing fails after the rename
  std::string temp_;  // the temporary file's name in it; empty once renamed or removed
  std::filesystem::path path_;
};

Result<PendingSave> begin_save(const std::filesystem::path& path, std::string_view bytes);

// The whole file, or the error of the call that failed, naming the path (of kind `missing` when
// there is no such file).
Result<std::string> read_file(const std::filesystem::path& path);
// The whole file when it is a regular file of at most `limit` bytes. Anything else fails at once,
// without waiting for the writer of a named pipe: "not a regular file", or "file larger than N
// bytes".
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit);

// Removes the regular files in `folder` named as `save` names its temporary files: what a save
// cut off by the end of its process left behind. Only for the holder of the folder's lock, when
// every writer of the folder holds it. Links and other entries of that name stay.
Result<void> remove_temporaries(const std::filesystem::path& folder);

// Creates `path` (which must not exist) readable and writable by its owner only (mode 0600),
// writes `bytes` and flushes them. An existing file is refused and left alone; on a failure
// after creating it the file is removed.
Result<void> create_private(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` to `path` as a new file, a program (mode 0755 here) when `executable`, else
// mode 0644: an existing file or link of that name is removed first, and the new file is
// created, never opened through a link. Not flushed to the device: for files that live only as
// long as their temporary folder.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes, bool executable);

// Flushes a folder's entries (a completed rename) to the device.
Result<void> sync_folder(const std::filesystem::path& folder);

}  // namespace vk::os
