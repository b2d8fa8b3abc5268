/*
 * Sets up the test game and reads back its log: install_game() puts the executable and its script
 * side by side, and game_starts() turns each line of the log, a JSON object, into one GameStart.
 */
#include "tests/support/test_game.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/json.h"
#include "lib/platform.h"
#include "tests/support/temp_dir.h"

namespace vk::test {

namespace fs = std::filesystem;

fs::path install_game(const fs::path& folder, std::string_view script, std::string_view platform) {
  auto name = binary(platform);
  EXPECT_TRUE(name.has_value()) << platform;
  // An unknown platform has already failed the test above; returning here keeps the copy from
  // going on without a file name.
  if (!name) return {};
  fs::path executable = folder / *name;
  fs::create_directories(executable.parent_path());
  std::error_code ec;
  fs::copy_file(VK_TEST_GAME, executable, fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << "cannot install the test game: " << ec.message();
  write_file(executable.parent_path() / "game.script", script);
  return executable;
}

std::vector<GameStart> game_starts(const fs::path& folder) {
  std::vector<GameStart> out;
  fs::path log = folder / "game.log";
  // No log means no start, and read_file() would fail the test on a file that does not exist.
  if (!fs::exists(log)) return out;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    auto record = json::parse(line);
    EXPECT_TRUE(record.has_value()) << line;
    if (!record) continue;
    GameStart start;
    for (const auto& arg : (*record)["args"]) start.args.push_back(arg.get<std::string>());
    start.cwd = (*record)["cwd"].get<std::string>();
    if ((*record)["handoff"].is_string()) start.handoff = (*record)["handoff"].get<std::string>();
    start.fds = (*record)["fds"].get<std::vector<int>>();
    start.own_group = (*record)["own_group"].get<bool>();
    out.push_back(std::move(start));
  }
  return out;
}

}  // namespace vk::test
