// The Windows launcher under Wine, which has no WebView2 runtime: the start-up up to the window
// (the hand-off to a stored newer launcher that "voskelin-release launcher" made for "windows"),
// then the message box that says what is missing, found by its title and answered.
#include <gtest/gtest.h>

#include "base/json.h"
#include "self_update/archive.h"
#include "tests/support/launcher_release.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "tests/wine/wine.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

const std::string kNoRuntime =
    "Для окна лаунчера нужна среда Microsoft Edge WebView2 Runtime, а на этом компьютере её нет.\n\n"
    "Установите её со страницы Microsoft и запустите лаунчер снова:\n"
    "https://developer.microsoft.com/microsoft-edge/webview2/";

// A Wine prefix of its own whose desktop is a private X server: message boxes need a display,
// and the prefix the other tests share has none.
class Desktop {
 public:
  Desktop() : prefix_(std::string(VK_WINDOWS_BUILD) + "/wine-desktop") {
    auto started = test::run(launch({"--start"}));
    EXPECT_EQ(started.status, 0) << started.err;
  }
  ~Desktop() { test::run(launch({"--stop"})); }

  // The Windows program `program`, started by the program that answers its message boxes;
  // `data` is the test launcher's data folder (none: the user's own).
  test::Launch answering(const fs::path& program, const std::optional<fs::path>& data) const {
    test::Launch out = launch({test::windows_program("tests/voskelin-test-message-boxes.exe").string(),
                               test::windows_path(program)});
    if (data) out.env["VOSKELIN_TEST_DATA"] = test::windows_path(*data);
    return out;
  }
  const std::string& prefix() const { return prefix_; }

 private:
  test::Launch launch(std::vector<std::string> args) const {
    test::Launch out;
    out.argv = {VK_WINE_RUN};
    out.argv.insert(out.argv.end(), args.begin(), args.end());
    out.env = {{"VOSKELIN_WINE_PREFIX", prefix_}, {"DISPLAY", x_.display()}, {"VOSKELIN_LAUNCHER_CHILD", std::nullopt}};
    return out;
  }

  test::Xvfb x_;
  std::string prefix_;
};

// The boxes told of on stdout, as "title: text", and the status.
struct Answered {
  std::vector<std::string> boxes;
  std::string status;
};
Answered answered(const test::Finished& done) {
  Answered out;
  std::istringstream lines(test::unix_lines(done.out));
  for (std::string line; std::getline(lines, line);) {
    auto value = json::parse(line);
    if (!value) {
      ADD_FAILURE() << line;
      continue;
    }
    if (value->contains("status")) {
      out.status = json::write((*value)["status"]);
    } else {
      out.boxes.push_back((*value)["title"].get<std::string>() + ": " + (*value)["text"].get<std::string>());
    }
  }
  return out;
}

TEST(WineLauncher, WithoutTheRuntimeItSaysSoAndEndsWith101AfterAHandOff) {
  test::TempDir dir;
  Desktop desktop;

  // Alone: one box, then the line of a window that could not open. A copy without the loader
  // beside it says that the loader is missing instead.
  fs::create_directories(dir / "bare");
  fs::copy_file(test::windows_program("src/voskelin-launcher.exe"), dir / "bare" / "voskelin-launcher.exe");
  struct Case {
    fs::path program;
    std::string box;
    std::string line;
  } cases[] = {
      {test::windows_program("src/voskelin-launcher.exe"), kNoRuntime,
       "Не удалось открыть лаунчер: no WebView2 runtime is installed"},
      {dir / "bare" / "voskelin-launcher.exe",
       "Лаунчер не может открыть окно: рядом с ним нет библиотеки WebView2Loader.dll или она повреждена.\n\n"
       "Переустановите лаунчер.",
       "Не удалось открыть лаунчер: the WebView2 loader " + test::windows_path(dir / "bare" / "WebView2Loader.dll")},
  };
  for (const Case& c : cases) {
    auto alone = test::run(desktop.answering(c.program, dir / "data"));
    Answered told = answered(alone);
    EXPECT_EQ(told.boxes, std::vector<std::string>{"Воскелин: " + c.box}) << alone.err;
    EXPECT_EQ(told.status, "101") << alone.err;
    EXPECT_TRUE(test::unix_lines(alone.err).starts_with(c.line)) << alone.err;
  }

  // The launcher update of a newer test launcher, as the Windows tool makes it.
  const fs::path next = test::windows_program("tests/voskelin-test-launcher-next.exe");
  auto made = test::run(test::under_wine(
      "src/tools/voskelin-release.exe",
      {"launcher", "--key", test::windows_path(VK_SOURCE_DIR "/tests/data/launcher-test.key"), "--version", "0.2.0",
       test::windows_path(next), test::windows_path(dir / "download")}));
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(test::entries(dir / "download"),
            (std::vector<std::string>{"launcher.signed", "update.lock", "voskelin-launcher-windows.zip"}));
  const std::string archive = test::read_file(dir / "download" / "voskelin-launcher-windows.zip");
  // It holds the program and the loader beside it, as the launcher unpacks them.
  ASSERT_TRUE(self_update::unpack(archive, dir / "unpacked", self_update::launcher_entries("windows")));
  EXPECT_EQ(test::entries(dir / "unpacked"), (std::vector<std::string>{"WebView2Loader.dll", "voskelin-launcher.exe"}));
  EXPECT_EQ(test::read_file(dir / "unpacked" / "voskelin-launcher.exe"), test::read_file(next));
  EXPECT_EQ(test::read_file(dir / "unpacked" / "WebView2Loader.dll"),
            test::read_file(next.parent_path() / "WebView2Loader.dll"));

  // Stored: the installed launcher names it, then hands off to it. The newer copy cannot open
  // its window either and fails at once, so its update is dropped and the installed one tries.
  const fs::path folder = dir / "data" / "launcher";
  test::store_bundle(folder, {test::read_file(dir / "download" / "launcher.signed"), archive});
  test::Launch version = test::under_wine("tests/voskelin-test-launcher.exe", {"--version"});
  version.env["VOSKELIN_TEST_DATA"] = test::windows_path(dir / "data");
  auto named = test::run(version);
  EXPECT_EQ(test::unix_lines(named.out), "voskelin-launcher 0.2.0 (installed: 0.1.2)\n") << named.err;

  auto handed = test::run(desktop.answering(test::windows_program("tests/voskelin-test-launcher.exe"), dir / "data"));
  Answered told = answered(handed);
  EXPECT_EQ(told.boxes, (std::vector<std::string>{"Воскелин: " + kNoRuntime, "Воскелин: " + kNoRuntime})) << handed.err;
  EXPECT_EQ(told.status, "101") << handed.err;
  // Dropped under the launcher folder's lock.
  EXPECT_EQ(test::entries(folder), std::vector<std::string>{"update.lock"}) << handed.err;

  // The same in the profile of a user named in Cyrillic (Wine names the profile after $USER):
  // the update, made by the tool into a Cyrillic folder, stored in C:\users\Иван\AppData\Local
  // and unpacked and started from there.
  made = test::run(test::under_wine(
      "src/tools/voskelin-release.exe",
      {"launcher", "--key", test::windows_path(VK_SOURCE_DIR "/tests/data/launcher-test.key"), "--version", "0.2.0",
       test::windows_path(test::windows_program("tests/voskelin-test-launcher-next.exe")),
       test::windows_path(dir / "Выпуск лаунчера")}));
  ASSERT_EQ(made.status, 0) << made.err;
  // store_bundle makes the profile's folders too, which Wine makes only for the user who made
  // the prefix (a Windows machine has them for every user).
  const fs::path data = fs::path(desktop.prefix()) / "drive_c/users/Иван/AppData/Local/com.tarvex.voskelin.launcher";
  fs::remove_all(data);
  test::store_bundle(data / "launcher", {test::read_file(dir / "Выпуск лаунчера" / "launcher.signed"),
                                         test::read_file(dir / "Выпуск лаунчера" / "voskelin-launcher-windows.zip")});

  test::Launch handing = desktop.answering(test::windows_program("tests/voskelin-test-launcher.exe"), std::nullopt);
  handing.env["USER"] = handing.env["LOGNAME"] = "Иван";
  handed = test::run(handing);
  told = answered(handed);
  EXPECT_EQ(told.boxes, (std::vector<std::string>{"Воскелин: " + kNoRuntime, "Воскелин: " + kNoRuntime})) << handed.err;
  EXPECT_EQ(told.status, "101") << handed.err;
  EXPECT_EQ(test::entries(data / "launcher"), std::vector<std::string>{"update.lock"}) << handed.err;
  fs::remove_all(data);
}

}  // namespace
}  // namespace vk
