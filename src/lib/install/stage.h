// Staging: every file of the release put into the staging folder, the unchanged ones linked, the
// others written from their kept prefix on by their plans, each chunk checked before it is written.
#pragma once
#include <vector>

#include "lib/install/candidates.h"
#include "lib/install/check_behind.h"
#include "lib/install/fetch_ahead.h"
#include "lib/install/plans.h"

namespace vk::installing {

// The unchanged files go first; one that turned out not to be or cannot be linked is planned
// after the others and copied like the rest. Then every file is staged in the order its downloads
// were queued, read back by `behind` as it is written.
Result<void> stage_all(Job& job, const Lenders& lenders, const Candidates& candidates, const std::vector<Kept>& kept,
                       Plans& plans, const os::Folder& staging, CheckBehind& behind, FetchAhead& ahead);

}  // namespace vk::installing
