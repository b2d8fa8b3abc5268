// What the launcher keeps in a channel folder besides its lock: the builds, their release
// documents, the staging folders with their marker, and the state file.
#pragma once
#include <cstdint>
#include <filesystem>

#include "base/error.h"
#include "os/folder.h"

namespace vk {

// The channel folder `dir` itself, opened without following a link: a link in its place (to a
// folder of the player's, say) fails with "DIR is a link, not the launcher's own folder".
Result<os::Folder> open_channel(const std::filesystem::path& dir);

// The bytes of those entries in channel folder `dir`: every regular file under them counted
// once, however many names (hard links) it has. The caller holds the folder's lock.
Result<std::uint64_t> channel_size(const std::filesystem::path& dir);

// Removes those entries of `dir`, read-only ones too, and nothing else: the builds that the
// state file names or that a stored release document beside them names, those documents, the
// staging folders, the marker and the state file. The state file goes last, and only once
// everything else has gone, so that a failure leaves the install on record for another try;
// what was removed stays removed. Fails with "Не удалось удалить игру" and the first error as
// its cause, a link in place of `dir` too. The caller holds the folder's lock.
Result<void> remove_channel(const std::filesystem::path& dir);

}  // namespace vk
