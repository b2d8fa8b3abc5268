// voskelin-ctl as a real process over a data folder in a temp folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "main/action.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_game.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// The launcher's own folder under the data home; the tests use it to plant a state file and to
// check that no games folder appeared.
constexpr const char* kData = "com.tarvex.voskelin.launcher";

// Runs the program to its end with args after its name. Tests that need a game beside the program
// pass the path of a copy; the others use the built one.
test::Finished ctl(const test::TempDir& dir, std::vector<std::string> args, std::string program = VK_CTL) {
  test::Launch launch;
  launch.argv = {std::move(program)};
  for (auto& a : args) launch.argv.push_back(std::move(a));
  // Only named here, not created, so a test can tell from its existence whether the program
  // touched its data folder.
  launch.env["XDG_DATA_HOME"] = (dir / "xdg").string();
  launch.env["VOSKELIN_LAUNCHER_CHILD"] = std::nullopt;
  launch.cwd = dir.path();
  return test::run(launch);
}

TEST(Ctl, LocalPrintsTheSnapshot) {
  test::TempDir dir;
  // Both forms must give the same reply, which fixes stable as the channel when none is named. The
  // text is compared whole, so the order of the fields counts too.
  for (auto args : {std::vector<std::string>{"local", "stable"}, std::vector<std::string>{"local"}}) {
    auto done = ctl(dir, args);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(done.out,
              "{\"installed\":false,\"version\":null,\"managed\":false,\"previous\":false,"
              "\"server\":true,\"platform\":\"linux\",\"launcher\":\"0.1.2\"}\n");
  }
}

TEST(Ctl, FindsTheGameNextToItself) {
  test::TempDir dir;
  fs::path home = dir / "home";
  fs::create_directories(home);
  // A copy makes home the program's own folder. The working directory stays at dir, one level up,
  // so the game cannot be found through that.
  fs::copy_file(VK_CTL, home / "voskelin-ctl");
  write_file(home / "voskelin.x86_64", "game");
  // The file ends with a newline but the reply must give "1.3.0" without it.
  write_file(home / "voskelin.version", "1.3.0\n");
  auto done = ctl(dir, {"local", "stable"}, (home / "voskelin-ctl").string());
  ASSERT_EQ(done.status, 0) << done.err;
  auto reply = json::parse(done.out);
  ASSERT_TRUE(reply) << done.out;
  EXPECT_EQ((*reply)["installed"], true);
  EXPECT_EQ((*reply)["version"], "1.3.0");
}

// The game is held waiting while Ctrl-C goes to the whole process group, then is let go. Had the
// signal reached it, it would not live to see the go file and exit with 0.
TEST(Ctl, CtrlCDuringPlayDoesNotReachTheGame) {
  test::TempDir dir;
  fs::path home = dir / "home";
  fs::create_directories(home);
  fs::copy_file(VK_CTL, home / "voskelin-ctl");
  // The game waits for a file named go in its folder and then exits with 0, so the test decides
  // when play ends.
  test::install_game(home, "wait go exit 0");
  write_file(home / "voskelin.version", "1.3.0\n");
  test::Launch launch;
  launch.argv = {(home / "voskelin-ctl").string(), "play", "stable"};
  launch.env["XDG_DATA_HOME"] = (dir / "xdg").string();
  launch.env["VOSKELIN_LAUNCHER_CHILD"] = std::nullopt;
  // A group apart from the test's own, so that signalling the group does not interrupt the test
  // runner.
  launch.own_group = true;
  test::Background play(launch, dir / "out", dir / "err");

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A signal sent before the game is up would prove nothing, so its recorded start is awaited. The
  // deadline turns a game that never starts into a failed check below instead of an endless loop.
  while (test::game_starts(home).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(test::game_starts(home).size(), 1u);
  // The whole group gets the signal, as it does when Ctrl-C is pressed in a terminal.
  play.signal_group(SIGINT);
  // Must come after the signal: created earlier, the file could let the game finish before the
  // interrupt arrives.
  write_file(home / "go", "");
  EXPECT_EQ(play.wait(), 0) << test::read_file(dir / "err");
  // Still one start: the interrupt did not lead to a second launch.
  EXPECT_EQ(test::game_starts(home).size(), 1u);
  auto reply = json::parse(test::read_file(dir / "out"));
  ASSERT_TRUE(reply) << test::read_file(dir / "out");
  EXPECT_EQ((*reply)["version"], "1.3.0");
}

// The game's own output goes to stderr: stdout holds the reply alone.
TEST(Ctl, PlayKeepsTheGamesOutputOffTheReply) {
  test::TempDir dir;
  fs::path home = dir / "home";
  fs::create_directories(home);
  fs::copy_file(VK_CTL, home / "voskelin-ctl");
  test::install_game(home, "say hello say world exit 0");
  write_file(home / "voskelin.version", "1.3.0\n");
  auto done = ctl(dir, {"play"}, (home / "voskelin-ctl").string());
  ASSERT_EQ(done.status, 0) << done.err;
  auto reply = json::parse(done.out);
  ASSERT_TRUE(reply) << done.out;
  EXPECT_EQ((*reply)["version"], "1.3.0");
  // Equality, not a search: the two lines arrive in order, and nothing else is mixed in with them.
  EXPECT_EQ(done.err, "hello\nworld\n");
}

// What the command line answers to words that do not fit: all of stderr, and the exit status.
TEST(Ctl, WordsThatDoNotFitAreNamedWithWhatWouldFit) {
  test::TempDir dir;
  const std::string usage = "usage: voskelin-ctl [--limit MBPS] OP [CHANNEL]\n";
  // An unknown operation or channel gets one line naming the valid choice, a --limit mistake gets
  // its reason and then the usage, and missing or surplus words get the usage alone. Case matters:
  // Apply and Stable are refused. The escape byte in nosuch is echoed as visible text, so it
  // cannot act on the terminal.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"frobnicate"}, "Неизвестная команда: frobnicate (все команды: voskelin-ctl --help)\n"},
      {{"--frobnicate"}, "Неизвестная команда: --frobnicate (все команды: voskelin-ctl --help)\n"},
      {{"Apply", "beta"}, "Неизвестная команда: Apply (все команды: voskelin-ctl --help)\n"},
      {{"nosuch\x1b[2J"}, "Неизвестная команда: nosuch\\u{1b}[2J (все команды: voskelin-ctl --help)\n"},
      {{"local", "Stable"}, "Неизвестный канал: Stable (есть stable и beta)\n"},
      {{"local", "alpha"}, "Неизвестный канал: alpha (есть stable и beta)\n"},
      {{"--limit", "abc", "apply"}, "Неверный предел --limit: abc (нужно число МБ/с, 0 или больше)\n" + usage},
      {{"--limit", "-1", "apply"}, "Неверный предел --limit: -1 (нужно число МБ/с, 0 или больше)\n" + usage},
      {{"--limit", "inf", "apply"}, "Неверный предел --limit: inf (нужно число МБ/с, 0 или больше)\n" + usage},
      {{"apply", "--limit"}, "После --limit нужно число МБ/с\n" + usage},
      {{"--limit", "1", "--limit", "2", "apply"}, "--limit можно указать один раз\n" + usage},
      {{}, usage},
      {{"local", "stable", "more"}, usage},
  };
  for (const Case& c : cases) {
    auto done = ctl(dir, c.args);
    // Joined only to label failures: {"local", "Stable"} becomes " local Stable", and the row
    // without words gives an empty label.
    std::string line;
    for (const auto& word : c.args) line += " " + word;
    EXPECT_EQ(done.status, 2) << line;
    EXPECT_EQ(done.out, "") << line;
    EXPECT_EQ(done.err, c.err) << line;
  }
  // Several rows name a real operation, such as apply with a bad limit; they must be refused
  // before that operation creates anything.
  EXPECT_FALSE(fs::exists(dir / "xdg" / kData / "games")) << "nothing ran";
}

TEST(Ctl, PlayWithNothingInstalledSaysSo) {
  test::TempDir dir;
  auto done = ctl(dir, {"play", "beta"});
  // Status 1, not 2: the words fit, but the operation could not be done.
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.err, "Не найдена игра рядом с лаунчером: на канале beta ничего не установлено\n");
}

TEST(Ctl, HelpListsEveryOperation) {
  test::TempDir dir;
  // A help flag wins wherever it stands, even after an operation and a channel, and that operation
  // must not run.
  for (auto args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"},
        std::vector<std::string>{"apply", "--help"}, std::vector<std::string>{"local", "beta", "-h"}}) {
    SCOPED_TRACE(args[0]);
    auto done = ctl(dir, args);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.err, "");
    EXPECT_TRUE(done.out.starts_with("usage: voskelin-ctl [--limit MBPS] OP [CHANNEL]\n")) << done.out;
    // The names come from the program's own list, so an operation added there without a row in the
    // help fails this test.
    for (std::string_view op : operation_names()) {
      // The newline and two spaces tie the match to a row's start, and the space after the name
      // keeps a longer name with the same beginning from matching.
      std::string row = "\n  " + std::string(op) + " ";
      auto at = done.out.find(row);
      ASSERT_NE(at, std::string::npos) << op << " is missing from\n" << done.out;
      // Cuts out what follows the name on its row. The search for the end starts at at + 1 because
      // at itself is a newline. For "\n  local   text\n" found at 10, row has 9 characters and the
      // end is at 25, so 25 - 10 - 9 = 6 characters remain: two spaces and "text".
      std::string rest = done.out.substr(at + row.size(), done.out.find('\n', at + 1) - at - row.size());
      EXPECT_NE(rest.find_first_not_of(' '), std::string::npos) << op << " has no line of its own";
    }
    EXPECT_NE(done.out.find("\nExit status: 0 "), std::string::npos) << done.out;
    std::string flat = done.out;
    // The help is wrapped to fit 80 columns, so the phrase may be split by a line break; turning
    // breaks into spaces lets it match wherever it wraps.
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    EXPECT_NE(flat.find("; 3 when Ctrl-C paused apply"), std::string::npos) << done.out;
    EXPECT_NE(done.out.find("\n       voskelin-ctl --help | --version\n"), std::string::npos) << done.out;
    for (std::size_t at = 0, end; at < done.out.size(); at = end + 1) {
      end = done.out.find('\n', at);
      EXPECT_LE(columns(done.out.substr(at, end - at)), 80u) << done.out.substr(at, end - at);
    }
  }
  EXPECT_FALSE(fs::exists(dir / "xdg")) << "help touches no data folder";
}

// A desktop with one browser: a script that appends each address to a file.
class Desktop {
 public:
  // data and config stand in for the user's XDG folders, and system stays empty to replace the
  // machine-wide ones. The browser is registered as an application but is not yet the default.
  explicit Desktop(const test::TempDir& dir) : root_(dir / "desktop") {
    fs::create_directories(root_ / "data" / "applications");
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "system");
    // Each start adds one line, so the file keeps the order and number of openings. The quotes
    // around $1 keep an address in one piece.
    write_file(root_ / "browser.sh", "#!/bin/sh\necho \"$1\" >> '" + (root_ / "opened").string() + "'\n");
    // The desktop entry runs the script directly, so it needs the execute permission.
    fs::permissions(root_ / "browser.sh", fs::perms::owner_all);
    write_file(root_ / "data" / "applications" / "vk-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + (root_ / "browser.sh").string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  }
  // Makes the script the default for http and https. Without this call the desktop has no default
  // browser, which is the state NoBrowserIsAnError needs.
  void install_browser() {
    write_file(root_ / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=vk-test-browser.desktop\n"
               "x-scheme-handler/https=vk-test-browser.desktop\n");
  }
  // Does not set XDG_DATA_HOME: the caller must point it at the desktop's data folder, or the
  // browser's entry is not found.
  void add_to(test::Launch& launch) const {
    launch.env["XDG_CONFIG_HOME"] = (root_ / "config").string();
    // The empty folder hides the browsers and defaults installed on the machine.
    launch.env["XDG_DATA_DIRS"] = (root_ / "system").string();
    launch.env["XDG_CONFIG_DIRS"] = (root_ / "system").string();
    // Keeps the request from going through a service of the real desktop session.
    launch.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  }
  // Waits until the browser has been started `count` times and returns the addresses.
  std::vector<std::string> opened(std::size_t count) const {
    std::vector<std::string> lines;
    // The browser may still be starting when voskelin-ctl has exited, hence the polling: up to
    // 1000 rounds of 10 ms, about 10 seconds. On a timeout the shorter list is returned, and the
    // caller's comparison fails.
    for (int i = 0; i < 1000 && lines.size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // The file is read from its start in each round, so lines kept from the last round would be
      // counted twice.
      lines.clear();
      std::error_code ec;
      if (!fs::exists(root_ / "opened", ec)) continue;
      std::string text = test::read_file(root_ / "opened");
      // Takes one line off the front at a time: "a\nb\n" yields "a", leaves "b\n", then yields
      // "b". A tail without a newline is not counted, so a half-written address is never returned.
      for (std::size_t at = 0; (at = text.find('\n')) != std::string::npos; text.erase(0, at + 1)) {
        lines.push_back(text.substr(0, at));
      }
    }
    return lines;
  }

 private:
  fs::path root_;
};

TEST(Ctl, OpensPagesWithTheDefaultBrowser) {
  test::TempDir dir;
  Desktop desktop(dir);
  desktop.install_browser();
  const std::pair<const char*, const char*> cases[] = {
      {"site", "https://voskelin.example/"},
      {"news", "https://voskelin.example/devlog/"},
      {"download", "https://tarvex.itch.example/voskelin#download"},
      {"privacy", "https://voskelin.example/privacy.html"},
  };
  std::vector<std::string> expected;
  for (auto [op, url] : cases) {
    SCOPED_TRACE(op);
    test::Launch launch;
    launch.argv = {VK_CTL, op, "beta"};
    launch.env["XDG_DATA_HOME"] = (dir / "desktop" / "data").string();
    desktop.add_to(launch);
    auto done = test::run(launch);
    EXPECT_EQ(done.status, 0) << done.err;
    // The first character tells the kinds of reply apart: n, as in null, for privacy, and the
    // opening brace of an object for the rest.
    EXPECT_EQ(done.out.substr(0, 1), std::string(op) == "privacy" ? "n" : "{");
    // The file is never emptied between operations, so the list grows with it. Adding the address
    // before the check makes opened() wait for this start too: one line after site, four after
    // privacy.
    expected.push_back(url);
    EXPECT_EQ(desktop.opened(expected.size()), expected);
  }
}

TEST(Ctl, NoBrowserIsAnError) {
  test::TempDir dir;
  // install_browser() is left out on purpose, so neither address has a program to open it.
  Desktop desktop(dir);
  for (const char* op : {"privacy", "site"}) {
    SCOPED_TRACE(op);
    test::Launch launch;
    launch.argv = {VK_CTL, op, "stable"};
    launch.env["XDG_DATA_HOME"] = (dir / "desktop" / "data").string();
    desktop.add_to(launch);
    auto done = test::run(launch);
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.out, "");
    // The system's reason follows.
    EXPECT_TRUE(done.err.starts_with("Не удалось открыть браузер: ")) << done.err;
    // The compared text is the prefix plus the final newline, so being longer means that at least
    // one byte of a reason stands between them.
    EXPECT_GT(done.err.size(), std::string("Не удалось открыть браузер: \n").size()) << done.err;
    EXPECT_TRUE(done.err.ends_with("\n")) << done.err;
  }
}

TEST(Ctl, DataFolderFollowsHomeWithoutXdgDataHome) {
  test::TempDir dir;
  // Broken JSON serves as a marker: the parse error expected below can only appear if the program
  // read this very file, which proves the path built from HOME. No channel is given, so it lies
  // under stable.
  write_file(dir / "home" / ".local" / "share" / kData / "games" / "stable" / "state.json", "{");
  test::Launch launch;
  launch.argv = {VK_CTL, "local"};
  // Has to be cleared, as a value inherited from the user's session would take the place of the
  // folder under HOME.
  launch.env["XDG_DATA_HOME"] = std::nullopt;
  launch.env["HOME"] = (dir / "home").string();
  auto done = test::run(launch);
  EXPECT_EQ(done.status, 1);
  EXPECT_NE(done.err.find("JSON: parse error"), std::string::npos) << done.err;
}

}  // namespace
}  // namespace vk
