// The files of a release that an installed copy already holds byte for byte, found so that they
// can be linked into a new build instead of written again.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "base/error.h"
#include "lib/release.h"
#include "os/file.h"

namespace vk {

class Pool;

// For each asset of `release`, the first of its `candidates` (folders whose file at the asset's
// path may be that asset) whose file checks out as check_files() checks it: its number in the
// list, or nothing. The files are checked side by side, by their chunks, on `workers` and on the
// calling thread, which calls `between` after each piece it checks; an error of `between` ends
// the search with that error. `seen`, when given, gets per asset what the file system said of the
// file found before its bytes were read.
Result<std::vector<std::optional<std::size_t>>> find_unchanged(
    const Release& release, const std::vector<std::vector<std::filesystem::path>>& candidates, Pool& workers,
    const std::function<Result<void>()>& between, std::vector<std::optional<os::Identity>>* seen = nullptr);

}  // namespace vk
