// Where the game lives, in the real window: the settings' games folder changed through the
// system's folder chooser (answered through the test hooks), and "Играть" against a release
// server that accepts the start-up check's request and then sends nothing.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/games_folder.h"
#include "lib/state.h"
#include "lib/verify.h"
#include "os/whole_file.h"
#include "tests/main/launcher_window.h"
#include "tests/support/publisher.h"
#include "tests/support/test_game.h"
#include "tests/support/xvfb.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::kGame;
using test::Window;
using test::xdotool;

constexpr const char* kHelpers = R"JS(
  const $ = (id) => document.getElementById(id);
  const until = async (what) => { while (!what()) await new Promise((done) => setTimeout(done, 20)); };
)JS";

// The mean brightness (0 to 255) of what the screen shows where window `id` is.
int brightness(const std::string& display, const std::string& id) {
  test::Launch launch;
  launch.argv = {VK_TEST_SCREENSHOT, id, "--brightness"};
  launch.env["DISPLAY"] = display;
  auto shot = test::run(launch);
  EXPECT_EQ(shot.status, 0) << shot.err;
  return std::atoi(shot.out.c_str());
}

class WindowFolder : public ::testing::Test {
 protected:
  // The test game, which ends at once, installed on stable by the test ctl.
  void install() {
    test::install_game(dir / "game", "exit 0", "linux");
    Files files{{kGame, test::read_file(dir / "game" / kGame)},
                {"game.script", test::read_file(dir / "game" / "game.script")},
                {"data/city.pak", test::noise(3, 1 << 20)}};
    pub.publish("1.0.0", files);
    auto ctl = test::run({VK_TEST_CTL, data.string(), pub.server().base(), pub.key().public_hex(), "apply"});
    ASSERT_EQ(ctl.status, 0) << ctl.err;
  }
  std::vector<std::string> launcher() {
    return {VK_TEST_WINDOW, pub.server().base(), pub.key().public_hex()};
  }

  test::Xvfb x;
  test::TempDir dir;
  test::Publisher pub{dir / "server"};
  fs::path data = dir / "xdg" / "com.tarvex.voskelin.launcher";
};

TEST_F(WindowFolder, TheGamesFolderIsChangedThroughTheSystemsFolderChooser) {
  ASSERT_NO_FATAL_FAILURE(install());
  const fs::path target = dir / "Новая папка";
  fs::create_directories(target);
  Window window(dir, x.display(), std::string(kHelpers) + R"JS(
    await until(() => !$("options").disabled && $("status").textContent === "Можно играть");
    $("options").click();
    await until(() => $("gamesPath").textContent !== "");
    const before = { path: $("gamesPath").textContent, free: $("gamesFree").textContent };
    $("moveGames").click();
    await until(() => $("status").textContent === "Игра перенесена");
    $("options").click();
    await until(() => $("gamesPath").textContent !== before.path);
    return { before, path: $("gamesPath").textContent, detail: $("detail").textContent };
  )JS",
                launcher(), {{"VOSKELIN_TEST_CHOOSE", target.string()}});
  EXPECT_EQ(window.await("chooser"), "Папка игры");
  const std::string main =
      xdotool(x.display(), {"search", "--sync", "--onlyvisible", "--name", "^Воскелин$"});
  const std::string chooser = test::popup(x.display(), main.substr(0, main.find('\n')));
  ASSERT_FALSE(chooser.empty()) << "the chooser is a window of its own";
  // Dark like the page; the light theme's chooser is near white.
  EXPECT_LT(brightness(x.display(), chooser), 100);
  window.process().signal(SIGUSR1);

  json::Value out = window.await("script");
  EXPECT_EQ(out["before"]["path"], (data / "games").string());
  EXPECT_TRUE(out["before"]["free"].get<std::string>().starts_with("Свободно ")) << out;
  EXPECT_EQ(out["path"], target.string());
  EXPECT_EQ(out["detail"], "Папка игры: " + target.string());
  EXPECT_EQ(games_folder(data), target);
  auto document = os::read_file(target / "stable" / "1.0.0.json");
  ASSERT_TRUE(document.has_value());
  EXPECT_TRUE(verify(target / "stable" / "1.0.0", *Release::read(*document)).has_value());
  EXPECT_FALSE(fs::exists(data / "games"));
  EXPECT_EQ(window.close(), 0) << window.err();
}

TEST_F(WindowFolder, PlayStartsAtOnceWhileTheStartUpCheckStalls) {
  ASSERT_NO_FATAL_FAILURE(install());
  // The server takes the check's request for the signed document and sends nothing more.
  pub.server().fault({.kind = test::Fault::stall, .path_contains = ".signed"});
  Window window(dir, x.display(), std::string(kHelpers) + R"JS(
    await until(() => $("detail").textContent.endsWith("Проверяем обновления…") && !$("action").disabled);
    const ready = $("action").textContent;
    $("action").click();
    await until(() => $("status").textContent === "Игра запущена");
    await until(() => $("status").textContent === "Можно играть");
    return { ready, status: $("status").textContent, detail: $("detail").textContent };
  )JS",
                launcher());
  json::Value out = window.await("script");
  EXPECT_EQ(out["ready"], "▶  Играть");
  EXPECT_EQ(out["status"], "Можно играть");
  EXPECT_EQ(test::game_starts(data / "games" / "stable" / "1.0.0").size(), 1u);
  // The game ran and ended while the check still waited for the server.
  for (const auto& line : window.lines()) {
    EXPECT_FALSE(line.contains("reply") && line["reply"]["op"] == "check") << line;
  }
  EXPECT_GE(pub.server().requests(), 1u);
  pub.server().clear_fault();
  window.await("reply", 1, [](auto& r) { return r["op"] == "check"; });
  EXPECT_EQ(window.close(), 0) << window.err();
}

}  // namespace
}  // namespace vk
