// The games folder setting in the launcher folder: the data folder's "games" without it, the
// player's choice with it, and a file that names no absolute path refused rather than guessed.
#include <gtest/gtest.h>

#include "lib/games_folder.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

TEST(GamesFolder, IsTheDataFoldersGamesUnlessTheSettingNamesAnother) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  EXPECT_EQ(games_folder(data), data / "games");
  ASSERT_TRUE(set_games_folder(data, dir / "Игры" / "." / "Воскелин"));
  EXPECT_EQ(test::read_file(data / "launcher" / "games.json"),
            "{\"path\":\"" + (dir / "Игры" / "Воскелин").string() + "\"}");
  EXPECT_EQ(games_folder(data), dir / "Игры" / "Воскелин");

  struct Case {
    const char* text;
    const char* error;  // the end of the error's text
  } cases[] = {{"{\"path\":\"games\"}", "\"path\" must be an absolute path"},
               {"{\"path\":7}", "\"path\" must be a string"},
               {"[]", "expected an object"},
               {"{\"path\":", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    test::write_file(data / "launcher" / "games.json", c.text);
    auto games = games_folder(data);
    ASSERT_FALSE(games.has_value());
    EXPECT_TRUE(games.error().text().ends_with(c.error)) << games.error().text();
  }
}

TEST(GamesFolder, AMoveIsOnRecordUntilItsRecordIsRemoved) {
  test::TempDir dir;
  EXPECT_EQ(pending_move(dir.path()), std::nullopt);
  const Move move{dir / "a", dir / "b"};
  ASSERT_TRUE(record_move(dir.path(), move));
  EXPECT_EQ(pending_move(dir.path()), move);
  ASSERT_TRUE(record_move(dir.path(), std::nullopt));
  EXPECT_EQ(pending_move(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace vk
