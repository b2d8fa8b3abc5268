// The Windows voskelin-ctl under Wine moves the games folder and imports a copy of the game: the
// builds whole in the new folder, the old one gone (its locked files removed once the locks are
// let go), and a copy of the same release installed without a byte downloaded.
#include <gtest/gtest.h>

#include "base/json.h"
#include "lib/release.h"
#include "lib/state.h"
#include "lib/verify.h"
#include "os/whole_file.h"
#include "tests/support/publisher.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/wine/wine.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::noise;

constexpr std::size_t MiB = 1 << 20;

Files game(std::uint64_t seed) {
  return {{"voskelin.exe", noise(1, MiB)}, {"data/world.pak", noise(seed, 2 * MiB)}, {"data/empty", ""}};
}

class WineFolder : public ::testing::Test {
 protected:
  test::Finished ctl(const std::vector<std::string>& words) {
    std::vector<std::string> args{test::windows_path(data), pub.server().base(), pub.key().public_hex()};
    args.insert(args.end(), words.begin(), words.end());
    test::Finished done = test::run(test::under_wine("tests/voskelin-test-ctl.exe", args));
    done.out = test::unix_lines(done.out);
    done.err = test::unix_lines(done.err);
    return done;
  }
  void expect_whole(const fs::path& channel, const State& wanted) {
    auto state = State::load(channel);
    ASSERT_TRUE(state.has_value()) << state.error().text();
    EXPECT_EQ(*state, wanted);
    for (const auto& name : {state->current, state->previous}) {
      if (!name) continue;
      auto text = os::read_file(channel / (*name + ".json"));
      ASSERT_TRUE(text.has_value()) << *name;
      auto checked = verify(channel / *name, *Release::read(*text));
      EXPECT_TRUE(checked.has_value()) << *name << ": " << checked.error().text();
    }
  }

  test::TempDir dir;
  test::Publisher pub{dir / "server", "windows"};
  fs::path data = dir / "data";
};

TEST_F(WineFolder, TheGamesFolderMovesAndACopyInstallsWithoutDownloads) {
  for (const auto& [version, seed] : {std::pair{"1.0.0", 100}, std::pair{"1.0.1", 101}}) {
    pub.serve(pub.publish(version, game(seed)));
    auto applied = ctl({"apply"});
    ASSERT_EQ(applied.status, 0) << version << ": " << applied.err;
  }

  const fs::path to = dir / "Новые игры";
  auto moved = ctl({"move", test::windows_path(to)});
  ASSERT_EQ(moved.status, 0) << moved.err;
  auto setting = json::parse(test::read_file(data / "launcher" / "games.json"));
  ASSERT_TRUE(setting.has_value());
  EXPECT_EQ(setting->at("path"), test::windows_path(to));
  expect_whole(to / "stable", State{"1.0.1", "1.0.0", "1.0.1"});
  EXPECT_FALSE(fs::exists(data / "games")) << "the old folder is gone, its lock files too";
  auto checked = ctl({"verify"});
  EXPECT_EQ(checked.status, 0) << checked.err;

  // A copy of the same release elsewhere, imported into the other channel.
  pub.serve(pub.publish("1.0.1", game(101), "beta"));
  const fs::path copy = dir / "copy";
  for (const auto& [path, bytes] : game(101)) test::write_file(copy / path, bytes);
  auto imported = ctl({"import", test::windows_path(copy), "beta"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  auto reply = json::parse(imported.out);
  ASSERT_TRUE(reply.has_value()) << imported.out;
  EXPECT_EQ(reply->at("downloaded"), 0u);
  expect_whole(to / "beta", State{"1.0.1", std::nullopt, "1.0.1"});
  EXPECT_EQ(test::read_file(copy / "data/world.pak"), game(101)["data/world.pak"]);
}

}  // namespace
}  // namespace vk
