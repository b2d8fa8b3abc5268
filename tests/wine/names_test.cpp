// Cyrillic names under Wine, as a Russian player's user profile has them: the Windows ctl with a
// data folder and game files so named, the real ctl in a profile of such a user, and the Windows
// release tool publishing from and to such folders. What it writes is checked from this side.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/digest.h"
#include "base/json.h"
#include "lib/release.h"
#include "lib/state.h"
#include "self_update/archive.h"
#include "self_update/manifest.h"
#include "tests/support/launcher_release.h"
#include "tests/support/publisher.h"
#include "tests/support/release_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/wine/wine.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::noise;

constexpr const char* kLevel = "Уровни/первый уровень.lvl";
constexpr const char* kWorld = "data/Мир.pak";

Files game(std::uint64_t seed) {
  return {{"voskelin.exe", test::read_file(test::windows_program("tests/voskelin_test_game.exe"))},
          {kWorld, noise(seed, 1 << 20)},
          {kLevel, noise(7, 5000)}};
}

test::Finished unix_lines(test::Finished done) {
  done.out = test::unix_lines(done.out);
  done.err = test::unix_lines(done.err);
  return done;
}

ino_t inode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

// The data folder, its channel's builds and the launcher's own update all below Cyrillic names,
// given on the command line.
TEST(WineNames, ACyrillicDataFolderHoldsTheGameAndTheLauncherUpdate) {
  test::TempDir dir;
  // One server for the game's releases ("/pub") and the launcher's files ("/download").
  test::Publisher pub(dir / "host", "windows");
  test::ReleaseServer host(dir / "host", "");
  const fs::path data = dir / "Иван" / "Данные лаунчера";
  const fs::path channel = data / "games" / "stable";
  auto ctl = [&](const std::string& op) {
    return unix_lines(test::run(test::under_wine(
        "tests/voskelin-test-ctl.exe", {test::windows_path(data), host.url() + "/pub", pub.key().public_hex(), op, "stable"})));
  };

  const Files first = game(1);
  pub.publish("1.0.0", first);
  auto done = ctl("apply");
  ASSERT_EQ(done.status, 0) << done.err;
  for (const auto& [path, bytes] : first) EXPECT_EQ(test::read_file(channel / "1.0.0" / path), bytes) << path;

  // The unchanged file of 1.1.0 is a hard link to that of 1.0.0.
  Files next = first;
  next[kWorld] = noise(2, 1 << 20);
  pub.publish("1.1.0", next);
  done = ctl("apply");
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(test::read_file(channel / "1.1.0" / kWorld), next[kWorld]);
  EXPECT_EQ(inode(channel / "1.1.0" / kLevel), inode(channel / "1.0.0" / kLevel));

  // A damaged file is named as the release names it, and mended.
  fs::remove(channel / "1.1.0" / kLevel);
  test::write_file(channel / "1.1.0" / kLevel, "damaged");
  done = ctl("verify");
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.err, std::string("Повреждён файл ") + kLevel + "\n");
  done = ctl("apply");
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(ctl("verify").status, 0);

  // The game starts in its build's folder (a repaired copy of 1.1.0 now).
  done = ctl("play");
  ASSERT_EQ(done.status, 0) << done.err;
  auto state = State::load(channel);
  ASSERT_TRUE(state && state->current);
  EXPECT_EQ(test::read_file(channel / *state->current / kLevel), next[kLevel]);
  auto record = json::parse(test::read_file(channel / *state->current / "game.log"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["cwd"], test::windows_path(channel / *state->current));

  // The launcher's update is fetched, tried in a folder of its own and stored below the data folder.
  auto archive = self_update::pack({{"voskelin-launcher.exe", "MZ launcher"}, {"WebView2Loader.dll", "MZ loader"}});
  ASSERT_TRUE(archive) << archive.error().text();
  self_update::Manifest manifest{"voskelin-launcher-v1", "99.0.0", {{"windows", digest(*archive)}}};
  test::write_file(dir / "host" / "download" / "launcher.signed", test::sign_document(pub.key(), self_update::write(manifest)));
  test::write_file(dir / "host" / "download" / self_update::archive_name("windows"), *archive);
  done = ctl("launcher_update");
  ASSERT_EQ(done.status, 0) << done.err;
  auto reply = json::parse(done.out);
  ASSERT_TRUE(reply.has_value()) << done.out;
  EXPECT_EQ((*reply)["ready"], true);
  EXPECT_EQ((*reply)["version"], "99.0.0");
  EXPECT_TRUE(fs::is_regular_file(data / "launcher" / "launcher.bundle"));
  for (const std::string& name : test::entries(data / "launcher")) {
    EXPECT_FALSE(name.starts_with(".trial-")) << name << ": the trial folder is gone";
  }
}

// The real voskelin-ctl.exe of a user named in Cyrillic keeps its data in that user's
// %LOCALAPPDATA% (C:\users\Иван\AppData\Local), the name Wine takes from $USER.
TEST(WineNames, TheRealCtlKeepsItsDataInACyrillicUserProfile) {
  // The profile's folders are there for every user of a Windows machine; Wine makes them only
  // for the user who made the prefix.
  const fs::path local = test::windows_program("wine/drive_c/users/Иван/AppData/Local");
  fs::create_directories(local);
  const fs::path data = local / "com.tarvex.voskelin.launcher";
  fs::remove_all(data);
  test::Launch launch = test::under_wine("src/tools/voskelin-ctl.exe", {"verify", "stable"});
  launch.env["USER"] = "Иван";
  launch.env["LOGNAME"] = "Иван";
  auto verified = unix_lines(test::run(launch));
  EXPECT_EQ(verified.status, 1);
  EXPECT_EQ(verified.err, "Нужна установка через лаунчер\n");
  EXPECT_TRUE(fs::is_regular_file(data / "games/stable/update.lock")) << data;
  fs::remove_all(data);
}

// voskelin-release.exe with its key, the game and the publication in Cyrillic folders; the
// Windows ctl installs what it published.
TEST(WineNames, TheReleaseToolPublishesFromAndToCyrillicFolders) {
  test::TempDir dir;
  auto tool = [](const std::vector<std::string>& args) {
    return unix_lines(test::run(test::under_wine("src/tools/voskelin-release.exe", args)));
  };
  const fs::path key_file = dir / "Ключи" / "выпуск.key";
  fs::create_directories(key_file.parent_path());
  auto keygen = tool({"keygen", "--out", test::windows_path(key_file)});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  const std::string key = keygen.out.substr(0, 64);

  const Files files = game(3);
  for (const auto& [path, bytes] : files) test::write_file(dir / "Игра Ивана" / path, bytes);
  const fs::path publication = dir / "Публикация";
  auto published = tool({"publish", "--key", test::windows_path(key_file), "--platform", "windows", "--channel",
                         "stable", "--version", "1.0.0", "--json", test::windows_path(dir / "Игра Ивана"),
                         test::windows_path(publication)});
  ASSERT_EQ(published.status, 0) << published.err;
  auto document = Release::read(published.out);
  ASSERT_TRUE(document.has_value()) << published.out;
  std::vector<std::string> paths;
  for (const Asset& asset : document->files) paths.push_back(asset.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{kWorld, "voskelin.exe", kLevel}));
  auto verified = tool({"verify", "--key", key, "--platform", "windows", "--channel", "stable",
                        test::windows_path(publication / "stable-windows.signed")});
  EXPECT_EQ(verified.status, 0) << verified.err;

  test::ReleaseServer server(publication);
  auto installed = unix_lines(test::run(test::under_wine(
      "tests/voskelin-test-ctl.exe", {test::windows_path(dir / "Данные"), server.base(), key, "apply", "stable"})));
  ASSERT_EQ(installed.status, 0) << installed.err;
  for (const auto& [path, bytes] : files) {
    EXPECT_EQ(test::read_file(dir / "Данные/games/stable/1.0.0" / path), bytes) << path;
  }
}

}  // namespace
}  // namespace vk
