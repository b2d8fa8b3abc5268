// The space a file system leaves to the user.
#pragma once
#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace vk::os {

// Bytes that an unprivileged user may still write on the file system that holds `folder` (space
// kept back for the system's administrator does not count), or the system's error.
Result<std::uint64_t> available_space(const std::filesystem::path& folder);

}  // namespace vk::os
