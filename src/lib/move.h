// Moving the games folder: the channel folders go to the new place under their locks, every build
// whole in one of the two places at every moment, and the setting names the new place once all
// of it is there.
#pragma once
#include <filesystem>

#include "base/error.h"
#include "lib/install.h"

namespace vk {

// Makes `to` (an absolute path) the games folder of data folder `data`, moving the channel
// folders of the games folder it names now there. Each build the state names gets its files a
// second name below `to` (a clone or a hard link on the same file system, else a copy, checked
// against its release document) under a temporary name, then its own name and its document;
// the staging folder of a stopped install goes the same way, unchecked (the install checks it);
// the state file comes last. Only then does the setting name `to`, and the old entries go. A
// move cut off at any point leaves the setting naming whole builds: the next move finishes what
// it left (the same target) or removes it (another target). Holds the locks of the old and the
// new channel folders throughout ("Лаунчер уже занят" while the game runs or an install is on).
// Refuses a target that is a link, lies inside the old folder, cannot be written, already holds
// a game, or lacks the space for the copies ("Недостаточно места на диске: …", `space` of `to`),
// before anything is moved.
Result<void> move_games(const std::filesystem::path& data, const std::filesystem::path& to,
                        const Reporter& report, const Space& space = os::available_space);

// Finishes what a move left once the setting names its target: the old entries go. Does nothing
// when no move is on record or the setting still names the old place. The locks as above.
Result<void> finish_move(const std::filesystem::path& data);

}  // namespace vk
