// "move" in real processes of the test ctl: the channel folders go to another games folder on
// the same file system and on another one, a kill at each step leaves the setting naming whole
// builds and the next move finishes the work, and the targets that cannot take the game are
// refused before anything moves.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "base/json.h"
#include "lib/games_folder.h"
#include "lib/move.h"
#include "lib/state.h"
#include "lib/verify.h"
#include "os/lock.h"
#include "os/whole_file.h"
#include "tests/support/publisher.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmpfs.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::kGame;
using test::noise;

constexpr std::size_t MiB = 1 << 20;

Files game(std::uint64_t world) {
  return {{kGame, noise(1, MiB)}, {"data/world.pak", noise(world, 3 * MiB)}, {"data/empty", ""}};
}

class Move : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::Publisher pub{dir / "server"};
  fs::path data = dir / "data";
  fs::path old_games = data / "games";

  test::Finished ctl(const std::vector<std::string>& words, const std::string& crash_at = "") {
    test::Launch launch;
    launch.argv = {VK_TEST_CTL, data.string(), pub.server().base(), pub.key().public_hex()};
    launch.argv.insert(launch.argv.end(), words.begin(), words.end());
    launch.env = {{"VOSKELIN_LAUNCHER_CHILD", std::nullopt},
                  {"VOSKELIN_TEST_CRASH_AT", std::nullopt},
                  {"VOSKELIN_TEST_AVAILABLE", std::nullopt}};
    if (!crash_at.empty()) launch.env["VOSKELIN_TEST_CRASH_AT"] = crash_at;
    return test::run(launch);
  }

  // Two builds on stable (the second current) and one on beta.
  void install_both_channels() {
    fs::remove_all(data);
    pub.serve(pub.publish("1.0.0", game(100)));
    ASSERT_EQ(ctl({"apply"}).status, 0);
    pub.serve(pub.publish("1.0.1", game(101)));
    ASSERT_EQ(ctl({"apply"}).status, 0);
    pub.serve(pub.publish("1.0.0", game(200), "beta"));
    auto beta = ctl({"apply", "beta"});
    ASSERT_EQ(beta.status, 0) << beta.err;
  }

  fs::path setting() {
    auto games = games_folder(data);
    EXPECT_TRUE(games.has_value()) << games.error().text();
    return games ? *games : fs::path();
  }

  // Every build the state of `channel` below `games` names passes the check against its document.
  void expect_whole(const fs::path& games, const std::string& channel, const State& wanted) {
    auto state = State::load(games / channel);
    ASSERT_TRUE(state.has_value()) << state.error().text();
    EXPECT_EQ(*state, wanted) << games / channel;
    for (const auto& build : {state->current, state->previous}) {
      if (!build) continue;
      auto text = os::read_file(games / channel / (*build + ".json"));
      ASSERT_TRUE(text.has_value()) << *build;
      auto release = Release::read(*text);
      ASSERT_TRUE(release.has_value());
      auto checked = verify(games / channel / *build, *release);
      EXPECT_TRUE(checked.has_value()) << *build << ": " << checked.error().text();
    }
  }

  // `verified`: "verify" of stable ran in `to`, which recorded the checked files of its build.
  void expect_moved(const fs::path& to, bool verified = false) {
    EXPECT_EQ(setting(), to);
    expect_whole(to, "stable", State{"1.0.1", "1.0.0", "1.0.1"});
    expect_whole(to, "beta", State{"1.0.0", std::nullopt, "1.0.0"});
    EXPECT_FALSE(fs::exists(old_games)) << "the old copies are gone";
    EXPECT_FALSE(fs::exists(data / "launcher" / "move.json"));
    std::vector<std::string> entries{"1.0.0", "1.0.0.json", "1.0.1", "1.0.1.json", "state.json", "update.lock"};
    if (verified) entries.insert(entries.begin() + 3, "1.0.1.checked");
    EXPECT_EQ(test::entries(to / "stable"), entries);
  }
};

TEST_F(Move, TheChannelFoldersGoToTheNewFolderOnTheSameAndOnAnotherFileSystem) {
  struct Case {
    const char* name;
    const char* tmpfs;  // the new folder's own file system, of this size; none: the same one
  } cases[] = {{"same file system", nullptr}, {"another file system", "64m"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(install_both_channels());
    std::optional<test::Tmpfs> mounted;
    if (c.tmpfs) {
      mounted.emplace(dir / "disk", c.tmpfs);
      if (!mounted->mounted()) {
        std::cout << "no tmpfs here, case left out: " << mounted->refused() << "\n";
        continue;
      }
    }
    const fs::path to = dir / (c.tmpfs ? "disk" : "elsewhere") / "Игры";
    auto before = ctl({"folder"});
    ASSERT_EQ(before.status, 0) << before.err;
    EXPECT_EQ(json::parse(before.out)->at("path"), old_games.string());

    struct stat old_game {};
    ASSERT_EQ(::stat((old_games / "stable" / "1.0.1" / kGame).c_str(), &old_game), 0);
    auto moved = ctl({"move", to.string()});
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(json::parse(moved.out)->at("path"), to.string());
    EXPECT_NE(moved.err.find(R"("phase":"Переносим игру")"), std::string::npos) << moved.err;
    expect_moved(to);
    // The same file on the same file system, a copy of its own on another; the builds of a
    // channel share their unchanged files in either place.
    struct stat new_game {};
    ASSERT_EQ(::stat((to / "stable" / "1.0.1" / kGame).c_str(), &new_game), 0);
    EXPECT_EQ(new_game.st_ino == old_game.st_ino && new_game.st_dev == old_game.st_dev, c.tmpfs == nullptr);
    EXPECT_EQ(fs::hard_link_count(to / "stable" / "1.0.0" / kGame), 2u);
    auto played = ctl({"verify"});
    EXPECT_EQ(played.status, 0) << played.err;
    fs::remove_all(to);
  }
}

// Killed at each step: the setting names the old folder, whose builds are whole, until the new
// one is whole; the game checks out there and then; the next move finishes.
TEST_F(Move, AMoveKilledAtEachStepLeavesWholeBuildsAndTheNextMoveFinishes) {
  // On the same file system, where the files get a second name, and on another, where they are
  // copied and checked.
  test::Tmpfs disk(dir / "disk", "64m");
  if (!disk.mounted()) std::cout << "no tmpfs here, copies left out: " << disk.refused() << "\n";
  for (const fs::path& to : {dir / "elsewhere", dir / "disk" / "games"}) {
    if (to.parent_path() == dir / "disk" && !disk.mounted()) continue;
    SCOPED_TRACE(to);
    struct Case {
      const char* crash_at;
      bool switched;  // the setting names the new folder after the kill
    } cases[] = {{"move_recorded", false}, {"move_copied", false},  {"move_build", false},
                 {"move_state", false},    {"move_switched", true}, {"move_removing", true}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.crash_at);
      ASSERT_NO_FATAL_FAILURE(install_both_channels());
      fs::remove_all(to);
      EXPECT_EQ(ctl({"move", to.string()}, c.crash_at).status, 128 + SIGKILL);
      EXPECT_EQ(setting(), c.switched ? to : old_games);
      expect_whole(setting(), "stable", State{"1.0.1", "1.0.0", "1.0.1"});
      auto checked = ctl({"verify"});
      EXPECT_EQ(checked.status, 0) << checked.err;

      auto again = ctl({"move", to.string()});
      ASSERT_EQ(again.status, 0) << again.err;
      expect_moved(to, c.switched);
    }
  }
}

// An install of a channel that was not there when the move began, started while the move is
// under way: refused as busy, or whole where the setting names when the move is done.
TEST_F(Move, AnInstallStartedDuringAMoveIsRefusedOrKept) {
  fs::remove_all(data);
  pub.serve(pub.publish("1.0.0", game(100)));
  ASSERT_EQ(ctl({"apply"}).status, 0);
  pub.serve(pub.publish("1.0.0", game(200), "beta"));
  const fs::path to = dir / "elsewhere";
  std::optional<test::Finished> beta;
  auto moved = move_games(data, to, [&](const Progress&) -> Result<void> {
    if (!beta) beta = ctl({"apply", "beta"});
    return {};
  });
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  ASSERT_TRUE(beta.has_value());
  EXPECT_EQ(setting(), to);
  expect_whole(to, "stable", State{"1.0.0", std::nullopt, "1.0.0"});
  if (beta->status == 0) {
    expect_whole(to, "beta", State{"1.0.0", std::nullopt, "1.0.0"});
  } else {
    EXPECT_TRUE(beta->err.starts_with("Лаунчер уже занят")) << beta->err;
  }
  EXPECT_FALSE(fs::exists(old_games));
}

// The staging folder of an install cut off goes along, on the same file system and on another:
// the next install there goes on from it without downloading again.
TEST_F(Move, AStoppedInstallGoesOnInTheNewFolder) {
  test::Tmpfs disk(dir / "disk", "64m");
  if (!disk.mounted()) std::cout << "no tmpfs here, copies left out: " << disk.refused() << "\n";
  for (const fs::path& to : {dir / "elsewhere", dir / "disk" / "games"}) {
    if (to.parent_path() == dir / "disk" && !disk.mounted()) continue;
    SCOPED_TRACE(to);
    ASSERT_NO_FATAL_FAILURE(install_both_channels());
    fs::remove_all(to);
    const Release next = pub.publish("1.0.2", game(102));
    pub.serve(next);
    EXPECT_EQ(ctl({"apply"}, "staged").status, 128 + SIGKILL);
    ASSERT_TRUE(fs::exists(old_games / "stable" / ".1.0.2.partial"));
    auto moved = ctl({"move", to.string()});
    ASSERT_EQ(moved.status, 0) << moved.err;
    expect_whole(to, "stable", State{"1.0.1", "1.0.0", "1.0.1"});
    EXPECT_FALSE(fs::exists(old_games));

    auto applied = ctl({"apply"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(json::parse(applied.out)->at("downloaded"), 0) << applied.out;
    expect_whole(to, "stable", State{"1.0.2", "1.0.1", "1.0.2"});
    fs::remove_all(to);
  }
}

// A move cut off on a disk that holds the game once, not twice: the next move there counts what
// the first one placed and finishes.
TEST_F(Move, AMoveCutOffOnADiskThatHoldsTheGameOnceFinishes) {
  ASSERT_NO_FATAL_FAILURE(install_both_channels());
  test::Tmpfs disk(dir / "disk", "16m");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs here: " << disk.refused();
  const fs::path to = dir / "disk" / "games";
  EXPECT_EQ(ctl({"move", to.string()}, "move_state").status, 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(to / "stable" / "state.json"));
  auto again = ctl({"move", to.string()});
  ASSERT_EQ(again.status, 0) << again.err;
  expect_moved(to);
}

// A move cut off and then asked for another folder leaves nothing in the first one.
TEST_F(Move, AMoveToAnotherFolderAfterAKillRemovesWhatTheFirstOneCopied) {
  ASSERT_NO_FATAL_FAILURE(install_both_channels());
  EXPECT_EQ(ctl({"move", (dir / "first").string()}, "move_state").status, 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(dir / "first" / "stable" / "state.json"));
  auto moved = ctl({"move", (dir / "second").string()});
  ASSERT_EQ(moved.status, 0) << moved.err;
  expect_moved(dir / "second");
  EXPECT_FALSE(fs::exists(dir / "first"));
}

TEST_F(Move, ATargetThatCannotTakeTheGameIsRefusedBeforeAnythingMoves) {
  ASSERT_NO_FATAL_FAILURE(install_both_channels());
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  std::optional<test::Tmpfs> small;
  small.emplace(dir / "small", "1m");
  fs::create_directories(dir / "readonly");
  const bool readonly =
      ::mount("voskelin-test", (dir / "readonly").c_str(), "tmpfs", MS_RDONLY, "size=1m") == 0;
  struct Unmount {
    fs::path path;
    bool on;
    ~Unmount() {
      if (on) {
        EXPECT_EQ(::umount(path.c_str()), 0) << std::strerror(errno);
      }
    }
  } unmount{dir / "readonly", readonly};
  struct Case {
    const char* name;
    fs::path to;
    std::string error;  // a regular expression of the whole error line
    bool possible = true;
  } cases[] = {
      {"inside the old folder", old_games / "inner", "Новая папка находится внутри текущей папки игры"},
      {"a link", dir / "link", "Папка игры не может быть ссылкой: " + (dir / "link").string()},
      {"no space", dir / "small" / "games",
       "Недостаточно места на диске: нужно 1[0-9]\\.[0-9] МиБ, свободно [01]\\.[0-9] МиБ", small->mounted()},
      {"read only", dir / "readonly" / "games",
       "Нет доступа к папке " + (dir / "readonly" / "games").string() + ": .*Read-only file system",
       readonly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.possible) {
      std::cout << "case left out, no file system for it here: " << c.name << "\n";
      continue;
    }
    auto refused = ctl({"move", c.to.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(std::regex_match(refused.err, std::regex(c.error + "\n"))) << refused.err;
    EXPECT_EQ(setting(), old_games);
    expect_whole(old_games, "stable", State{"1.0.1", "1.0.0", "1.0.1"});
    EXPECT_FALSE(fs::exists(c.to / "stable")) << "nothing was made there";
  }

  // While another operation holds a channel's lock (the game runs, an install is on).
  auto held = os::lock(old_games / "beta");
  ASSERT_TRUE(held.has_value());
  auto busy = ctl({"move", (dir / "elsewhere").string()});
  EXPECT_EQ(busy.status, 1);
  EXPECT_TRUE(busy.err.starts_with("Лаунчер уже занят")) << busy.err;
  EXPECT_EQ(setting(), old_games);
  EXPECT_FALSE(fs::exists(data / "launcher" / "move.json"));
}

}  // namespace
}  // namespace vk
