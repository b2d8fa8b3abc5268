// A repair, or a rollback, first checks the build it is about: when every file is in place there
// is nothing to mend and nothing is changed.
#pragma once
#include <optional>
#include <vector>

#include "lib/install/lenders.h"

namespace vk::installing {

// Whether the build checked is whole, and per asset (when it was checked at all) whether its
// file there is the release's.
struct Intact {
  bool whole = false;
  std::vector<std::optional<bool>> files;
};

// A repair of a build in use that is this very release checks that build through; a build to be
// made current again is checked where its files were written since it was checked itself. What
// was found spares the check of the unchanged files later. A repair that finds every file in
// place renews the build's record of checked files, as "verify" does.
Result<Intact> check_intact(Job& job, const State& state, const Lenders& lenders);

}  // namespace vk::installing
