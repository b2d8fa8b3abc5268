// Whole-file reading and the atomic whole-file write `save`.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vk::os {

// Afterwards `path` holds exactly `bytes`: written to ".tmp" + six random letters and digits in
// the same folder, flushed to the device, renamed over `path`, then the folder is flushed. On
// failure the temporary file is removed and the old content of `path` is untouched.
Result<void> save(const std::filesystem::path& path, std::string_view bytes);

// Like save, without flushing anything to the device (for small files whose loss is harmless).
Result<void> save_unflushed(const std::filesystem::path& path, std::string_view bytes);

// The whole file, or the system's error.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates `path` (which must not exist) readable and writable by its owner only (mode 0600),
// writes `bytes` and flushes them. An existing file is refused and left alone; on a failure
// after creating it the file is removed.
Result<void> create_private(const std::filesystem::path& path, std::string_view bytes);

// Flushes a folder's entries (a completed rename) to the device.
Result<void> sync_folder(const std::filesystem::path& folder);

}  // namespace vk::os
