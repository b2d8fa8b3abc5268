// The start-up hand-off: a stored, newer launcher runs as a child copy of the installed one.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "lib/feed.h"
#include "lib/settings.h"
#include "os/process.h"

namespace vk::self_update {

// Set to "1" in the environment of a launcher copy that a hand-off starts; its mere presence
// marks a child.
inline constexpr const char* kChildMarker = "VOSKELIN_LAUNCHER_CHILD";

// With a stored update newer than `settings.version` (and this process no child), unpacks it
// into a fresh temporary folder of `folder`, runs its launcher with `home` as the working
// directory and the child marker set, and waits for it. Returns how this process must end now,
// or nullopt when it starts as usual:
// - status 0 when the child exited with 0, or ran for 20 seconds or more by `clock`;
// - the child's own status when its end was a quit: the child was ended by SIGINT, SIGQUIT,
//   SIGTERM or SIGHUP, or one of those reached this process while the child ran (SIGTERM and
//   SIGHUP are passed on to it; SIGINT and SIGQUIT, which a terminal sends to it too, are not);
// - killed by that signal when it came before the child started, which is then not started.
// A signal this process ignores stays ignored, here and in the child (which inherits the
// ignored signals and the signal mask).
// This process never ends first while the child runs. A child that failed sooner gets the
// bundle deleted, when it is still the one tried and the folder's lock is free; nullopt then,
// as when there is nothing newer to run. A stored update not newer than `settings.version` is
// deleted under the folder's lock (left while the lock is held). Errors of reading or unpacking
// the bundle, or of deleting it, are returned. The temporary folder is gone on return.
// The version of the stored update that handoff would run instead of this launcher: one newer
// than `settings.version`, signed with the feed's key for `settings.platform`, in a process that
// is no hand-off child. nullopt when this launcher would run itself. Reads only.
std::optional<std::string> waiting_version(const Feed& feed, const std::filesystem::path& folder,
                                           const Settings& settings);

Result<std::optional<os::Exit>> handoff(const Feed& feed, const std::filesystem::path& folder,
                                        const std::filesystem::path& home, const Settings& settings,
                                        const MonotonicClock& clock = std::chrono::steady_clock::now);

}  // namespace vk::self_update
