// Planning each file: the steps that stage it (its kept prefix, runs copied from a build,
// downloads), and the order in which the files are staged, their downloads queued ahead.
#pragma once
#include <cstddef>
#include <vector>

#include "lib/install/candidates.h"
#include "lib/install/fetch_ahead.h"
#include "lib/install/lenders.h"
#include "lib/install/patches.h"
#include "lib/install/resume.h"

namespace vk::installing {

// How one file is staged: its steps, and for each source number of a copy step the build it
// copies from (a source number of Lenders). `listed`: the copy in use was indexed from its
// release document, not read. `patch`: the file is to be made by that patch instead, `steps`
// being what stages it when the patch fails.
struct Planned {
  std::vector<Step> steps;
  std::vector<std::size_t> builds;
  bool listed = false;
  std::optional<PatchPlan> patch{};
};

// The files to be staged, in the order their downloads were queued, and each one's plan (its
// steps stay where they are once queued: the download-ahead points at them).
struct Plans {
  std::vector<std::size_t> order;
  std::vector<Planned> files;
  References references{};
  // The downloads of the patches planned, once there is one.
  std::unique_ptr<PatchAhead> patches{};
};

// The steps of `asset` from chunk `from` on, given the installed copies of the file: the one in
// use first, then each lender not `refused`, as long as some chunk is still found in none of them.
Result<Planned> plan_file(Job& job, const Lenders& lenders, const Asset& asset, std::size_t from,
                          const std::vector<std::size_t>& refused);

// Every file that no installed copy may hold exactly is planned into `plans` and its downloads
// queued on `ahead`, before anything else.
Result<void> plan_downloads(Job& job, const Lenders& lenders, const Candidates& candidates,
                            const std::vector<Kept>& kept, Plans& plans, FetchAhead& ahead);

// File `i` planned (unless it is staged whole), put next in the staging order, its downloads
// queued.
Result<void> plan_and_queue(Job& job, const Lenders& lenders, std::size_t i, const std::vector<Kept>& kept,
                            Plans& plans, FetchAhead& ahead);

}  // namespace vk::installing
