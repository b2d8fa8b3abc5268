// The publisher's patches: for each file of a new release, one from the file of each earlier
// release that it replaces, where the patch moves far fewer bytes than the chunks would.
#pragma once
#include <filesystem>
#include <vector>

#include "base/error.h"
#include "lib/catalog.h"
#include "lib/release.h"

namespace vk {

// Lists in `release` (built from the files under `game`) the patches from the game folders
// `previous`, each saved into `objects_folder` by its SHA-256. A file's reference in an earlier
// folder is its file of the same path, or, when that folder has none, the file there no path
// of the release names that shares the most chunks with it. A patch is listed only when it
// takes less than `options.patch_percent` per cent of the chunk bytes that an update from its
// reference would download; none comes from an earlier file of 2 GiB or more, beyond the reach
// of zstd's largest window.
// Fails with a read, write or zstd error.
Result<void> add_patches(Release& release, const std::filesystem::path& game,
                         const std::vector<std::filesystem::path>& previous,
                         const std::filesystem::path& objects_folder, const CatalogOptions& options);

}  // namespace vk
