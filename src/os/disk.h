// The space a file system leaves to the user, and how it hands it out.
#pragma once
#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace vk::os {

// Bytes that an unprivileged user may still write on the file system that holds `folder` (space
// kept back for the system's administrator does not count), or the system's error.
Result<std::uint64_t> available_space(const std::filesystem::path& folder);

// The unit in which the file system that holds `folder` hands out space, or the system's error.
Result<std::uint64_t> block_size(const std::filesystem::path& folder);

// Whether `a` and `b` are on one file system, where one file can have a name in both; the
// system's error when either cannot be reached.
Result<bool> same_file_system(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vk::os
