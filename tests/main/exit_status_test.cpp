// The exit status of each program for each kind of ending, as scripts read it: 0 done, 1 failed,
// 2 arguments that do not fit, 3 a pause by Ctrl-C.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/publisher.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The last line of `text`, without its line end.
std::string last_line(const std::string& text) {
  std::string_view rest = text;
  // Drops one line end at most. Left in place, it would be the newline found below, and the result
  // would be empty.
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  // For "a\nb\n" the rest is "a\nb", the newline is at 1, and the line starts at 2: "b". Without a
  // newline rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned; empty text
  // gives an empty line.
  return std::string(rest.substr(rest.rfind('\n') + 1));
}

TEST(ExitStatus, OfEveryProgramAndEnding) {
  test::TempDir dir;
  // An empty array where three values are expected, so reading beta fails with status 1. The row
  // with an unknown operation on beta still expects 2: the word is judged before the channel's
  // state is read. Stable stays undamaged for the other rows.
  test::write_file(dir / "xdg/com.tarvex.voskelin.launcher/games/beta/state.json", "[]");
  test::Publisher pub(dir / "server");
  // Two files of 1 << 20 bytes, 1 MiB each, give the interrupted apply something to download.
  pub.publish("1.0.0", {{test::kGame, test::noise(1, 1 << 20)}, {"data/a.pak", test::noise(2, 1 << 20)}});
  // Written without a line end because last_line() removes it from what the program printed.
  const std::string ctl_usage = "usage: voskelin-ctl [--limit MBPS] OP [CHANNEL]";
  const std::string release_usage =
      "Что делает каждая команда: voskelin-release --help.";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int status;
    std::string out;   // all of stdout
    std::string last;  // the last line of stderr
    bool interrupt = false;  // Ctrl-C once the download has begun
  } cases[] = {
      {"launcher version", {VK_LAUNCHER, "--version"}, 0, "voskelin-launcher 0.1.2\n", ""},
      {"launcher unknown option", {VK_LAUNCHER, "--verbose"}, 2, "", "usage: voskelin-launcher [--version | --help]"},
      {"ctl version", {VK_CTL, "--version"}, 0, "voskelin-ctl 0.1.2\n", ""},
      {"ctl reply", {VK_CTL, "stats_status"}, 0, "false\n", ""},
      {"ctl pause, whatever the channel", {VK_CTL, "pause", "Stable"}, 0, "null\n", ""},
      {"ctl failure", {VK_CTL, "local", "beta"}, 1, "", "JSON: expected an array of 3 values, found 0"},
      {"ctl unknown channel", {VK_CTL, "local", "Stable"}, 2, "", "Неизвестный канал: Stable (есть stable и beta)"},
      {"ctl unknown operation", {VK_CTL, "nosuch"}, 2, "", "Неизвестная команда: nosuch (все команды: voskelin-ctl --help)"},
      {"ctl unknown operation on a damaged channel", {VK_CTL, "nosuch", "beta"}, 2, "",
       "Неизвестная команда: nosuch (все команды: voskelin-ctl --help)"},
      {"ctl without an operation", {VK_CTL}, 2, "", ctl_usage},
      {"ctl with too many words", {VK_CTL, "local", "stable", "more"}, 2, "", ctl_usage},
      {"ctl limit", {VK_CTL, "--limit", "2", "limit"}, 0, "null\n", ""},
      {"ctl limit without its value", {VK_CTL, "local", "--limit"}, 2, "", ctl_usage},
      {"ctl negative limit", {VK_CTL, "--limit", "-1", "local"}, 2, "", ctl_usage},
      {"ctl limit not a number", {VK_CTL, "--limit", "fast", "local"}, 2, "", ctl_usage},
      {"ctl limit twice", {VK_CTL, "--limit", "1", "--limit", "2", "local"}, 2, "", ctl_usage},
      {"ctl paused by Ctrl-C",
       {VK_TEST_CTL, (dir / "data").string(), pub.server().base(), pub.key().public_hex(), "apply"},
       3, "", "На паузе. Загрузка продолжится с сохранённого блока.", true},
      {"release version", {VK_RELEASE_TOOL, "--version"}, 0, "voskelin-release 0.1.2\n", ""},
      {"release failure", {VK_RELEASE_TOOL, "validate", "--platform", "linux", "--channel", "stable", "/nonexistent"},
       1, "", "open /nonexistent: No such file or directory"},
      {"release unknown command", {VK_RELEASE_TOOL, "nosuch"}, 2, "", release_usage},
      {"release version among other words", {VK_RELEASE_TOOL, "--version", "keygen"}, 2, "", release_usage},
      {"release missing option", {VK_RELEASE_TOOL, "keygen"}, 2, "", "Использование: voskelin-release keygen --out FILE [--public-out PUBLIC_FILE]"},
  };
  for (const Case& c : cases) {
    test::Launch launch;
    launch.argv = c.argv;
    // All rows share this data folder and run in table order, so a new row must not leave behind
    // state that changes a later one. The interrupted row is given a data folder of its own as an
    // argument.
    launch.env = {{"XDG_DATA_HOME", (dir / "xdg").string()},
                  {"DISPLAY", std::nullopt},
                  {"WAYLAND_DISPLAY", std::nullopt},
                  {"VOSKELIN_LAUNCHER_CHILD", std::nullopt}};
    test::Finished done;
    if (c.interrupt) {
      // The first object is held back long enough for Ctrl-C to arrive while it waits.
      pub.server().reset();
      // One request for an object is held for 2 seconds; times = 1 leaves the later ones
      // undelayed.
      pub.server().fault({.kind = test::Fault::stall, .stall_for = 2000ms, .path_contains = "/objects/", .times = 1});
      // Runs in the background because the signal has to be sent while the program is still
      // working. Its streams go to files that are read once it has ended.
      test::Background child(launch, dir / "out", dir / "err");
      auto deadline = std::chrono::steady_clock::now() + 60s;
      // Interrupting at once could hit the program before it has asked for anything, so the second
      // request is awaited. After 60 seconds the signal is sent anyway, and the checks below
      // report what came of it.
      while (pub.server().requests() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      child.signal(SIGINT);
      // The exit is awaited before the files are read, so that they hold the complete output.
      done.status = child.wait();
      done.out = test::read_file(dir / "out");
      done.err = test::read_file(dir / "err");
    } else {
      done = test::run(launch);
    }
    EXPECT_EQ(done.status, c.status) << c.name << ": " << done.err;
    EXPECT_EQ(done.out, c.out) << c.name;
    // Only the last line is compared, since some endings print more before it: a bad --limit gives
    // its reason first and the usage after it. For stdout the whole text counts.
    EXPECT_EQ(last_line(done.err), c.last) << c.name;
  }
}

}  // namespace
}  // namespace vk
