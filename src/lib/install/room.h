// The free-space count: what staging will take of the channel's file system against what it
// leaves to the user, and the room made for it before the marker is written.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "lib/install/candidates.h"
#include "lib/install/lenders.h"
#include "lib/install/resume.h"

namespace vk::installing {

class Room {
 public:
  // The staging folder of another release of this version goes (no install could resume it: the
  // marker names one release). Then everything not kept must fit on the disk, every file that an
  // installed copy may hold exactly taken as linked; when it does not, the builds and staging
  // folders left by stopped installs go after all (and the candidates are found again), and the
  // count is made again. The marker names this release (but for a rollback's build) and the
  // staging folder is opened.
  Result<os::Folder> make(Job& job, os::Folder& channel, const Resumed& resumed, Lenders& lenders,
                          Candidates& candidates);

  // "Недостаточно места на диске: …" when staging does not fit. A count made again is held
  // against the free space found the first time, as what was made since (the staging folder,
  // the marker) is part of that count.
  Result<void> fits(const Job& job, const std::vector<Kept>& kept, const Lenders& lenders,
                    const Candidates& candidates);

 private:
  std::optional<std::uint64_t> free_;
};

}  // namespace vk::installing
