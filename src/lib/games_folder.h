// Where the channel folders live: the player's choice, kept in the launcher's own folder so that
// the window and voskelin-ctl find the same place, and the record of a move under way.
#pragma once
#include <filesystem>
#include <optional>

#include "base/error.h"

namespace vk {

// The games folder of data folder `data`: the path that `data`/launcher/games.json names, or
// `data`/games without that file. A file that cannot be read or names no absolute path fails.
Result<std::filesystem::path> games_folder(const std::filesystem::path& data);

// Makes `games` (an absolute path) the games folder of `data`, by an atomic save.
Result<void> set_games_folder(const std::filesystem::path& data, const std::filesystem::path& games);

// A move of the games folder that began and has not ended: `from` is what the setting named when
// it began, `to` what it is to name.
struct Move {
  std::filesystem::path from;
  std::filesystem::path to;
  bool operator==(const Move&) const = default;
};

// The move on record in `data`/launcher/move.json, when there is one.
Result<std::optional<Move>> pending_move(const std::filesystem::path& data);
// Records `move` (an atomic save), or removes the record when `move` is empty.
Result<void> record_move(const std::filesystem::path& data, const std::optional<Move>& move);

}  // namespace vk
