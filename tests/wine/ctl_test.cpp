// The Windows voskelin-ctl under Wine against the local release server running here: install,
// update with hard links, verify, repair, rollback, play and its crash rollback, the lock, a kill
// and Ctrl-C in the middle of an install. The files it writes are checked from this side.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
using namespace std::chrono_literals;
using test::Files;
using test::noise;

constexpr std::size_t MiB = 1 << 20;
constexpr const char* kExe = "voskelin.exe";

// A Windows game: the test game as "voskelin.exe" with `script`, and data files from `seed`.
Files game(std::uint64_t seed, const std::string& script, std::size_t big = 2 * MiB) {
  Files files{{kExe, test::read_file(test::windows_program("tests/voskelin_test_game.exe"))},
              {"game.script", script},
              {"data/world.pak", noise(seed, big)},
              {"data/empty", ""}};
  for (int i = 0; i < 12; ++i) files["data/small/" + std::to_string(i)] = noise(100 + i, 3000 + i);
  return files;
}

// voskelin-test-ctl.exe over the data folder `dir`/data and the server of `pub`.
class WineCtl {
 public:
  WineCtl(const test::TempDir& dir, test::Publisher& pub) : dir_(dir), pub_(pub) {}

  std::unique_ptr<test::Background> start(const std::string& op = "apply", const std::string& log = "ctl") {
    test::Launch launch = test::under_wine("tests/voskelin-test-ctl.exe",
                                           {test::windows_path(dir_ / "data"), pub_.server().base(),
                                            pub_.key().public_hex(), op, "stable"});
    return std::make_unique<test::Background>(launch, dir_ / (log + ".out"), dir_ / (log + ".err"));
  }
  int run(const std::string& op = "apply") { return start(op)->wait(); }
  // What it wrote, with the line ends of a Windows program's text output ("\r\n") as "\n".
  std::string out(const std::string& log = "ctl") const { return test::unix_lines(test::read_file(dir_ / (log + ".out"))); }
  std::string err(const std::string& log = "ctl") const { return test::unix_lines(test::read_file(dir_ / (log + ".err"))); }
  json::Value reply() const {
    auto value = json::parse(out());
    EXPECT_TRUE(value.has_value()) << out();
    return value ? *value : json::Value();
  }
  fs::path channel() const { return dir_ / "data" / "games" / "stable"; }

 private:
  const test::TempDir& dir_;
  test::Publisher& pub_;
};

// The state names complete builds: each passes the check against its stored release document.
void expect_consistent(const fs::path& channel, const std::string& when) {
  auto state = State::load(channel);
  ASSERT_TRUE(state.has_value()) << when << ": " << state.error().text();
  for (const auto& name : {state->current, state->previous}) {
    if (!name) continue;
    auto text = os::read_file(channel / (*name + ".json"));
    ASSERT_TRUE(text.has_value()) << when << ": no document for " << *name;
    auto release = Release::read(*text);
    ASSERT_TRUE(release.has_value()) << when;
    EXPECT_EQ(release->platform, "windows") << when;
    auto checked = verify(channel / *name, *release);
    EXPECT_TRUE(checked.has_value()) << when << ": " << *name << ": " << checked.error().text();
  }
}

std::string current(const fs::path& channel) {
  auto state = State::load(channel);
  return state && state->current ? *state->current : "";
}

// Waits until the install of `version` has staged at least `bytes` of `path`.
bool staged(const WineCtl& ctl, const std::string& version, const std::string& path, std::uint64_t bytes) {
  const fs::path file = ctl.channel() / ("." + version + ".partial") / path;
  for (auto deadline = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < deadline;) {
    std::error_code ec;
    if (auto size = fs::file_size(file, ec); !ec && size >= bytes) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

const Asset& asset_of(const Release& release, const std::string& path) {
  for (const Asset& asset : release.files) {
    if (asset.path == path) return asset;
  }
  ADD_FAILURE() << "no asset " << path;
  return release.files.front();
}

std::uint64_t size_of(const Release& release) {
  std::uint64_t size = 0;
  for (const Asset& asset : release.files) size += asset.size;
  return size;
}

TEST(WineCtl, ChecksInstallsUpdatesVerifiesRepairsAndRollsBack) {
  test::TempDir dir;
  test::Publisher pub(dir / "server", "windows");
  pub.publish("1.0.0", game(1, "exit 0"));
  WineCtl ctl(dir, pub);

  ASSERT_EQ(ctl.run("check"), 0) << ctl.err();
  EXPECT_EQ(ctl.reply()["platform"], "windows");
  EXPECT_EQ(ctl.reply()["latest"], "1.0.0");
  EXPECT_EQ(ctl.reply()["installed"], false);

  ASSERT_EQ(ctl.run(), 0) << ctl.err();
  EXPECT_EQ(ctl.reply()["version"], "1.0.0");
  expect_consistent(ctl.channel(), "installed");

  // 1.1.0 changes one file: every other one is a hard link to the file of 1.0.0.
  Files next = game(1, "exit 0");
  next["data/world.pak"] = noise(2, 2 * MiB);
  pub.publish("1.1.0", next);
  ASSERT_EQ(ctl.run(), 0) << ctl.err();
  EXPECT_EQ(ctl.reply()["version"], "1.1.0");
  EXPECT_EQ(ctl.reply()["previous"], true);
  EXPECT_EQ(ctl.reply()["downloaded"], 2 * MiB) << "only the changed file is downloaded";
  expect_consistent(ctl.channel(), "updated");
  for (const auto& [path, bytes] : next) {
    if (path == "data/world.pak") continue;
    struct stat was {}, now {};
    ASSERT_EQ(::stat((ctl.channel() / "1.0.0" / path).c_str(), &was), 0) << path;
    ASSERT_EQ(::stat((ctl.channel() / "1.1.0" / path).c_str(), &now), 0) << path;
    EXPECT_EQ(now.st_ino, was.st_ino) << path << " is not linked";
    EXPECT_EQ(now.st_nlink, 2u) << path;
  }

  // A damaged file is found by "verify" and made whole by "apply" (a repair).
  const fs::path damaged = ctl.channel() / "1.1.0" / "data/small/3";
  fs::remove(damaged);
  test::write_file(damaged, "damaged");
  EXPECT_EQ(ctl.run("verify"), 1);
  EXPECT_EQ(ctl.err(), "Повреждён файл data/small/3\n");
  ASSERT_EQ(ctl.run(), 0) << ctl.err();
  EXPECT_EQ(test::read_file(ctl.channel() / current(ctl.channel()) / "data/small/3"), next["data/small/3"]);
  ASSERT_EQ(ctl.run("verify"), 0) << ctl.err();
  expect_consistent(ctl.channel(), "repaired");

  ASSERT_EQ(ctl.run("rollback"), 0) << ctl.err();
  EXPECT_EQ(ctl.reply()["version"], "1.0.0");
  EXPECT_EQ(current(ctl.channel()), "1.0.0");
  expect_consistent(ctl.channel(), "rolled back");
}

// A normal end, and an access violation right after the start, which brings the previous
// version back.
TEST(WineCtl, PlayEndsAndACrashRightAfterTheStartRollsBack) {
  struct Case {
    const char* name;
    const char* script;
    int status;
    const char* error;  // stderr
    const char* current;
  } cases[] = {
      {"normal end", "exit 0", 0, "", "1.1.0"},
      {"access violation", "signal SEGV", 1, "Сбой запуска. Восстановлена предыдущая версия.\n", "1.0.0"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    test::Publisher pub(dir / "server", "windows");
    pub.publish("1.0.0", game(1, "exit 0"));
    WineCtl ctl(dir, pub);
    ASSERT_EQ(ctl.run(), 0) << c.name << ": " << ctl.err();
    pub.publish("1.1.0", game(2, c.script));
    ASSERT_EQ(ctl.run(), 0) << c.name << ": " << ctl.err();

    EXPECT_EQ(ctl.run("play"), c.status) << c.name;
    EXPECT_EQ(ctl.err(), c.error) << c.name;
    EXPECT_EQ(current(ctl.channel()), c.current) << c.name;
    auto log = test::read_file(ctl.channel() / "1.1.0" / "game.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.name << ": one start of 1.1.0";
  }
}

// While one ctl installs (its download stalled), a second one is refused at once; then the
// first is killed, and the next apply resumes from what it had staged.
TEST(WineCtl, SecondCtlIsRefusedAndAKilledInstallResumes) {
  test::TempDir dir;
  test::Publisher pub(dir / "server", "windows");
  Release release = pub.publish("1.0.0", game(1, "exit 0", 8 * MiB));
  WineCtl ctl(dir, pub);
  const Asset& world = asset_of(release, "data/world.pak");
  pub.server().fault({.kind = test::Fault::stall, .at = 4 * MiB, .path_contains = world.objects[0].hash.str()});

  auto first = ctl.start();
  ASSERT_TRUE(staged(ctl, "1.0.0", world.path, 2 * MiB)) << ctl.err();
  EXPECT_EQ(ctl.start("apply", "second")->wait(), 1);
  EXPECT_EQ(ctl.err("second").substr(0, std::string("Лаунчер уже занят").size()), "Лаунчер уже занят")
      << ctl.err("second");

  first->signal(SIGKILL);
  EXPECT_EQ(first->wait(), 128 + SIGKILL);
  pub.server().clear_fault();
  ASSERT_EQ(ctl.run(), 0) << ctl.err();
  EXPECT_EQ(ctl.reply()["version"], "1.0.0");
  EXPECT_LT(ctl.reply()["downloaded"].get<std::uint64_t>(), size_of(release)) << "what was staged stays";
  expect_consistent(ctl.channel(), "resumed");
}

// Ctrl-C (the console's control event, which Wine sends for SIGINT) pauses an install: exit 3,
// and the next apply goes on.
TEST(WineCtl, CtrlCPausesAnInstall) {
  test::TempDir dir;
  test::Publisher pub(dir / "server", "windows");
  Release release = pub.publish("1.0.0", game(1, "exit 0", 8 * MiB));
  WineCtl ctl(dir, pub);
  const Asset& world = asset_of(release, "data/world.pak");
  pub.server().fault({.kind = test::Fault::stall, .at = 4 * MiB, .path_contains = world.objects[0].hash.str()});

  auto child = ctl.start();
  ASSERT_TRUE(staged(ctl, "1.0.0", world.path, 2 * MiB)) << ctl.err();
  child->signal(SIGINT);
  EXPECT_EQ(child->wait(), 3);
  std::string err = ctl.err();
  EXPECT_TRUE(err.ends_with("На паузе. Загрузка продолжится с сохранённого блока.\n")) << err;
  EXPECT_EQ(ctl.out(), "");

  pub.server().clear_fault();
  ASSERT_EQ(ctl.run(), 0) << ctl.err();
  EXPECT_LT(ctl.reply()["downloaded"].get<std::uint64_t>(), size_of(release)) << "what was staged stays";
  expect_consistent(ctl.channel(), "resumed after the pause");
}

// The real voskelin-ctl.exe asks for the "windows" release and keeps its data in the user's local
// application data folder of the prefix (%LOCALAPPDATA%).
TEST(WineCtl, TheRealCtlKeepsItsDataInTheLocalApplicationDataFolder) {
  const fs::path data = test::windows_program("wine/drive_c/users") / ::getpwuid(::getuid())->pw_name /
                        "AppData/Local/com.tarvex.voskelin.launcher";
  fs::remove_all(data);
  auto local = test::run(test::under_wine("src/tools/voskelin-ctl.exe", {"local", "stable"}));
  ASSERT_EQ(local.status, 0) << local.err;
  auto reply = json::parse(local.out);
  ASSERT_TRUE(reply.has_value()) << local.out;
  EXPECT_EQ((*reply)["platform"], "windows");
  // "verify" takes the channel's lock before it finds nothing installed.
  auto verified = test::run(test::under_wine("src/tools/voskelin-ctl.exe", {"verify", "stable"}));
  EXPECT_EQ(verified.status, 1);
  EXPECT_EQ(test::unix_lines(verified.err), "Нужна установка через лаунчер\n");
  EXPECT_TRUE(fs::is_regular_file(data / "games/stable/update.lock")) << data;
  fs::remove_all(data);
}

}  // namespace
}  // namespace vk
