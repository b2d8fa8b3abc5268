// What the launcher keeps in a channel folder besides its lock: the builds, their release
// documents, the staging folders with their marker, and the state file.
#pragma once
#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace vk {

// The bytes of those entries in channel folder `dir`: every regular file under them counted
// once, however many names (hard links) it has. The caller holds the folder's lock.
Result<std::uint64_t> channel_size(const std::filesystem::path& dir);

// Removes those entries of `dir`, read-only ones too, and nothing else. The state file goes
// last, and only once everything else has gone, so that a failure leaves the install on record
// for another try; what was removed stays removed. Fails with "Не удалось удалить игру" and
// the first error as its cause. The caller holds the folder's lock.
Result<void> remove_channel(const std::filesystem::path& dir);

}  // namespace vk
