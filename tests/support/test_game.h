// The test game (tests/support/game): installing it into a game folder with a script of its
// starts, and reading back what each start saw.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"

namespace vk::test {

// Copies the test game to `folder`/binary(platform) and writes its "game.script": one line per
// start, "[sleep MS | wait FILE | say WORD]... (exit CODE | signal NAME)", where "say" writes the
// word and a line end to the game's stdout. Returns the executable's path.
// Fails the test on error.
std::filesystem::path install_game(const std::filesystem::path& folder, std::string_view script,
                                   std::string_view platform = config::platform);

// What one start of the test game saw.
struct GameStart {
  std::vector<std::string> args;
  std::string cwd;
  std::optional<std::string> handoff;  // VOSKELIN_RENDER_HANDOFF, when set
  std::vector<int> fds;                // descriptors open when it started
  bool own_group = false;              // it led a process group of its own
};

// Every start recorded in `folder`/"game.log", in order; none when the game never ran.
std::vector<GameStart> game_starts(const std::filesystem::path& folder);

// A monotonic clock under which the n-th game start lasts runs[n] (0 past the end). The game
// runner reads its clock just before each start and just after that start's wait.
class ScriptedClock {
 public:
  explicit ScriptedClock(std::vector<std::chrono::milliseconds> runs) : runs_(std::move(runs)) {}
  ScriptedClock(const ScriptedClock&) = delete;
  ScriptedClock& operator=(const ScriptedClock&) = delete;

  // The clock itself; it refers to this object, which must outlive it.
  std::function<std::chrono::steady_clock::time_point()> clock() {
    return [this] {
      if (reads_++ % 2 == 1) now_ += next_ < runs_.size() ? runs_[next_++] : std::chrono::milliseconds(0);
      return now_;
    };
  }

 private:
  std::vector<std::chrono::milliseconds> runs_;
  std::size_t next_ = 0;
  std::size_t reads_ = 0;
  std::chrono::steady_clock::time_point now_{};
};

}  // namespace vk::test
