// The test game (tests/support/game): installing it into a game folder with a script of its
// starts, and reading back what each start saw.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"

namespace vk::test {

// Copies the test game to `folder`/binary(platform) and writes its "game.script": one line per
// start, "[sleep MS] (exit CODE | signal NAME)". Returns the executable's path. Fails the test
// on error.
std::filesystem::path install_game(const std::filesystem::path& folder, std::string_view script,
                                   std::string_view platform = config::platform);

// What one start of the test game saw.
struct GameStart {
  std::vector<std::string> args;
  std::string cwd;
  std::optional<std::string> handoff;  // VOSKELIN_RENDER_HANDOFF, when set
};

// Every start recorded in `folder`/"game.log", in order; none when the game never ran.
std::vector<GameStart> game_starts(const std::filesystem::path& folder);

}  // namespace vk::test
