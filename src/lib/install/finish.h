// The end of an install: the staged build checked and flushed, then switched in as a version
// folder that the state names.
#pragma once
#include "lib/checked.h"
#include <string>

#include "lib/install/check_behind.h"
#include "lib/install/lenders.h"

namespace vk::installing {

// What is stored beside a checked build: its release document and the record of its files.
struct Checked {
  std::string document;
  CheckedRecord record;
};

// Every file that was not checked while the next ones were staged is checked now, and the build
// reaches the device. The text of the release document to be stored beside it, and what the
// system says of every file, now that each was checked.
Result<Checked> final_check(Job& job, const os::Folder& staged, CheckBehind& behind);

// The checked build becomes a version folder (a "-repair-" one beside a build of that version
// already there), its release document `document` is stored beside it and the state names it.
// An update makes the build it replaces `previous` and retires the old previous; a repair keeps
// `previous` and retires the damaged copy. What stopped installs left and lent their chunks goes
// too.
Result<Progress> switch_in(Job& job, const os::Folder& channel, const State& state, const Lenders& lenders,
                           const Checked& checked);

}  // namespace vk::installing
