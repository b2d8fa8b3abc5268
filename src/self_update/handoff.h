// The start-up hand-off: a stored, newer launcher runs as a child copy of the installed one.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>

#include "base/clock.h"
#include "base/error.h"
#include "lib/feed.h"
#include "lib/settings.h"

namespace vk::self_update {

// Set to "1" in the environment of a launcher copy that a hand-off starts; its mere presence
// marks a child.
inline constexpr const char* kChildMarker = "VOSKELIN_LAUNCHER_CHILD";

// With a stored update newer than `settings.version` (and this process no child), unpacks it
// into a fresh temporary folder of `folder`, runs its launcher with `home` as the working
// directory and the child marker set, and waits for it. True when this process must end now:
// the child exited with 0, or ran for 20 seconds or more by `clock`, or was ended by a SIGTERM
// or SIGHUP passed on to it (while it runs, this process ignores SIGINT and SIGQUIT and passes
// those two on, so that it never ends before its child). A child that failed sooner
// gets the bundle deleted, when it is still the one tried and the folder's lock is free, and the
// result is false, as it is when there is nothing newer to run. Errors of reading or unpacking
// the bundle, or of deleting it, are returned. The temporary folder is gone on return.
Result<bool> handoff(const Feed& feed, const std::filesystem::path& folder, const std::filesystem::path& home,
                     const Settings& settings, const MonotonicClock& clock = std::chrono::steady_clock::now);

}  // namespace vk::self_update
