// "play", "verify", "rollback", "size" and "uninstall" through `work` with the real test game:
// the automatic rollback and its 20-second rule, the usage messages, the update lock, the
// installed-files check against the stored release document, and freeing the disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <tuple>

#include "base/digest.h"
#include "lib/release.h"
#include "lib/state.h"
#include "main/action.h"
#include "main/snapshot.h"
#include "os/lock.h"
#include "os/whole_file.h"
#include "tests/main/fixture.h"
#include "tests/support/publisher.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_game.h"
#include "usage/sender.h"
#include "usage/store.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Queued = std::tuple<std::string, std::string, std::uint64_t, std::string>;  // kind, version, elapsed, label

// The error of an operation refused because another one holds the lock of `channel`.
std::string busy(const fs::path& channel) {
  // The end is Linux's text for EAGAIN, the answer to a lock attempt that does not wait, so a
  // match also shows that the operation gave up instead of queueing.
  return "Лаунчер уже занят: lock " + (channel / "update.lock").string() + ": Resource temporarily unavailable";
}

// Waits for `done` for up to ten seconds.
bool eventually(const std::function<bool()>& done) {
  // The steady clock keeps the limit at ten seconds even if the system time is changed during the
  // test.
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return done();
}

// Describes the files of `folder` as they are at the time of the call. Tests therefore write
// files, call this, and only then damage something, so that the document still describes the
// intact build.
Release release_of(const fs::path& folder, const std::vector<std::string>& paths, std::string_view channel = "stable",
                   std::string_view version = "1.1.0") {
  Release release;
  release.platform = "linux";
  release.channel = channel;
  release.version = version;
  for (const auto& path : paths) {
    struct stat st {};
    EXPECT_EQ(::stat((folder / path).c_str(), &st), 0) << path;
    // A named pipe counts as empty, because opening one for reading would block until something
    // opened it for writing.
    std::string bytes = S_ISFIFO(st.st_mode) ? std::string() : test::read_file(folder / path);
    Asset asset;
    asset.path = path;
    asset.hash = digest(bytes);
    asset.size = bytes.size();
    // Chunks of 1 MiB, objects of up to 16 of them.
    for (std::size_t at = 0; at < bytes.size(); at += 1 << 20) {
      // The last part may be shorter, as substr stops at the end. A file of 5000 bytes gets one
      // chunk of 5000, one of 128 MiB gets 128 chunks and 8 objects, and an empty file gets
      // neither.
      std::string_view part = std::string_view(bytes).substr(at, 1 << 20);
      asset.chunks.push_back({static_cast<std::uint32_t>(part.size()), digest(part)});
    }
    for (std::size_t at = 0; at < bytes.size(); at += 16 << 20) {
      std::string_view part = std::string_view(bytes).substr(at, 16 << 20);
      asset.objects.push_back({static_cast<std::uint32_t>(part.size()), digest(part)});
    }
    release.files.push_back(std::move(asset));
  }
  // The streamed text is evaluated only when the check fails, so error() is not called on a valid
  // release.
  EXPECT_TRUE(release.validate("linux", channel)) << release.validate("linux", channel).error().text();
  return release;
}

// A launcher data folder with statistics on, and no game next to the launcher.
class Launcher {
 public:
  Launcher() : home_(dir_ / "home"), app_(test::app_in(dir_ / "data", opened_)) {
    // Without this consent the tests that read queued() would have no records to compare.
    EXPECT_TRUE(usage::opt_in(usage_file(), true));
  }
  ~Launcher() {
    // The sender thread finds the collector closed; let it end before the folder goes.
    EXPECT_TRUE(eventually([] { return !usage::sending(); }));
  }

  App& app() { return app_; }
  fs::path channel() const { return dir_ / "data" / "games" / "stable"; }
  fs::path usage_file() const { return dir_ / "data" / "usage.json"; }

  // A version folder holding the test game with `script`, and its release document when it is
  // named as one.
  fs::path add_version(const std::string& folder, std::string_view script) {
    // `folder` is joined to the channel's path, so "../beta/1.1.0" puts a build into another
    // channel.
    test::install_game(channel() / folder, script);
    // A name that is not a version folder, such as "../beta/1.1.0", gets the game but no document.
    if (!check_folder(folder)) return channel() / folder;
    // The document's file name keeps the whole folder name while the version inside loses the
    // repair suffix: "1.0.0-repair-a1B2c3" is cut at position 5 to "1.0.0". A name without the
    // suffix gives npos and stays whole.
    test::write_file(channel() / (folder + ".json"),
                     release_of(channel() / folder, {"game.script", "voskelin.x86_64"}, "stable",
                                folder.substr(0, folder.find("-repair-"))).write());
    return channel() / folder;
  }
  // ASSERT returns only from this function. A failed commit marks the test as failed, but the
  // caller goes on.
  void commit(const State& state) { ASSERT_TRUE(state.commit(channel())); }
  // A state that cannot be loaded becomes one named "load failed", which equals none of the
  // expected states, so the comparison fails and shows why.
  State state() const { return State::load(channel()).value_or(State{"load failed", std::nullopt, std::nullopt}); }

  std::vector<Queued> queued() {
    // The sender thread can be at work on the same records, so the lock is held while they are
    // loaded and copied.
    std::lock_guard lock(usage::store_lock());
    auto record = usage::load(usage_file());
    std::vector<Queued> out;
    if (record) {
      // The order of the pending records is kept, so comparisons also check that "play" was noted
      // before "play_error" and that before "rollback".
      for (const auto& m : record->pending) out.emplace_back(m.kind, m.version, m.elapsed, m.label);
    }
    return out;
  }
  // Computes the snapshot directly instead of through work(), which gives the tests something
  // independent to compare a reply with.
  json::Value snapshot_now() const {
    auto snap = snapshot(dir_ / "data" / "games", "stable", app_.settings);
    EXPECT_TRUE(snap) << snap.error().text();
    return snap ? snap->to_json() : json::Value();
  }
  // The probe tries to take the lock itself, so it belongs after the operation under test has
  // returned.
  bool lock_is_free() const { return os::lock(channel()).has_value(); }

 private:
  // The order of these members matters. The folder is made first, because the others are built
  // from paths in it, and removed last, because members are destroyed in reverse. opened_ must
  // likewise exist before app_ is built with it.
  test::TempDir dir_;
  test::ChildHome home_;
  test::Opened opened_;
  App app_;
};


// Version 1.1.0 installed over 1.0.0 (or alone), both with the same game script.
void two_versions(Launcher& launcher, std::string_view script, bool previous) {
  launcher.add_version("1.1.0", script);
  // 1.0.0 gets "exit 0" whatever `script` is, so `script` decides only how 1.1.0 behaves.
  if (previous) launcher.add_version("1.0.0", "exit 0");
  // The values are current, previous and newest, in the order in which state.json has them.
  launcher.commit({"1.1.0", previous ? std::optional<std::string>("1.0.0") : std::nullopt, "1.1.0"});
}

// Exit status 75 makes the launcher start the game again: with "exit 75\nexit 0" the first start
// uses up the first line and the second one ends well, which is two starts in a single "play".
TEST(Play, SuccessfulRunRepliesWithAFreshSnapshot) {
  struct Case {
    const char* name;
    const char* script;
    std::size_t starts;
  } cases[] = {{"exit 0", "exit 0", 1}, {"restart then success", "exit 75\nexit 0", 2}};
  for (const auto& c : cases) {
    Launcher launcher;
    two_versions(launcher, c.script, true);
    auto reply = work(launcher.app(), "play", "stable");
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().text();
    EXPECT_EQ(*reply, launcher.snapshot_now()) << c.name;
    EXPECT_EQ((*reply)["version"], "1.1.0") << c.name;
    auto starts = test::game_starts(launcher.channel() / "1.1.0");
    ASSERT_EQ(starts.size(), c.starts) << c.name;
    // The game reports its working folder with links resolved, so the expected path is made
    // canonical as well.
    EXPECT_EQ(starts[0].cwd, fs::canonical(launcher.channel() / "1.1.0").string()) << c.name;
    EXPECT_EQ(starts[0].handoff, "1") << c.name;
    // A restart is not another play: two starts still leave one record.
    EXPECT_EQ(launcher.queued(), (std::vector<Queued>{{"play", "1.1.0", 0, ""}})) << c.name;
    EXPECT_EQ(launcher.state(), (State{"1.1.0", "1.0.0", "1.1.0"})) << c.name;
    EXPECT_TRUE(launcher.lock_is_free()) << c.name;
  }
}

// Runs get their length from a scripted clock, one entry of `runs` for each start. A failure under
// 20 seconds goes back to the previous version if there is one, and from 20 seconds on it is a
// plain error. The length is cut to whole seconds, so 19.9 s is reported as 19 and still rolls
// back.
TEST(Play, FailedRunsAndTheAutomaticRollback) {
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::chrono::milliseconds> runs;
    bool previous;
    bool executable;
    const char* error;
    std::uint64_t elapsed;
    const char* label;
  } cases[] = {
      {"exit 1 after 19 s", "exit 1", {19900ms}, true, true, "Сбой запуска. Восстановлена предыдущая версия.", 19, "nonzero"},
      {"exit 1 after 20 s", "exit 1", {20s}, true, true, "Игра завершилась с ошибкой", 20, "nonzero"},
      {"crash without a previous version", "signal SEGV", {1s}, false, true, "Игра завершилась с ошибкой", 1, "crash"},
      {"safe mode fails too", "exit 75\nsignal ABRT\nexit 2", {0s, 1s, 2s}, true, true,
       "Сбой запуска. Восстановлена предыдущая версия.", 2, "nonzero"},
      {"crash in safe mode", "exit 75\nexit 1\nsignal SEGV", {0s, 1s, 3s}, true, true,
       "Сбой запуска. Восстановлена предыдущая версия.", 3, "crash"},
      {"long run after a restart", "exit 75\nexit 1", {0s, 30s}, true, true, "Игра завершилась с ошибкой", 30, "nonzero"},
      {"cannot start, no previous version", "", {0s}, false, false,
       "Не удалось запустить игру: spawn CHANNEL/1.1.0/voskelin.x86_64 in CHANNEL/1.1.0: Permission denied", 0, "spawn"},
      {"cannot start, previous version", "", {0s}, true, false, "Сбой запуска. Восстановлена предыдущая версия.", 0, "spawn"},
  };
  for (const auto& c : cases) {
    Launcher launcher;
    two_versions(launcher, c.script, c.previous);
    // Without the execute permission the start itself fails with "Permission denied", so the empty
    // script of these rows is never run.
    if (!c.executable) ::chmod((launcher.channel() / "1.1.0" / "voskelin.x86_64").c_str(), 0644);
    // With {0s, 1s, 2s} the expected time is 2, not 3: the last start alone is measured against
    // the limit and reported, not the sum of the restarts.
    test::ScriptedClock clock(c.runs);
    launcher.app().clock = clock.clock();

    auto reply = work(launcher.app(), "play", "stable");
    ASSERT_FALSE(reply) << c.name;
    // The data folder is a new temporary one for each case, so the table writes CHANNEL where the
    // real path goes.
    EXPECT_EQ(reply.error().text(), test::with_path(c.error, "CHANNEL", launcher.channel())) << c.name;
    // The expected message decides the rest: a row that announces a restored version must also
    // show the extra record and the swapped state.
    bool rolled_back = std::string_view(c.error).starts_with("Сбой запуска");
    std::vector<Queued> expected{{"play", "1.1.0", 0, ""}, {"play_error", "1.1.0", c.elapsed, c.label}};
    // The record names the version that was left, 1.1.0, not the one gone back to.
    if (rolled_back) expected.emplace_back("rollback", "1.1.0", 0, "");
    EXPECT_EQ(launcher.queued(), expected) << c.name;
    if (rolled_back) {
      // The state file names the previous version again; the newest stays the downgrade guard.
      EXPECT_EQ(test::read_file(launcher.channel() / "state.json"),
                R"({"current":"1.0.0","previous":"1.1.0","newest":"1.1.0"})") << c.name;
      EXPECT_EQ(launcher.snapshot_now()["version"], "1.0.0") << c.name;
    } else {
      EXPECT_EQ(launcher.state(), (State{"1.1.0", c.previous ? std::optional<std::string>("1.0.0") : std::nullopt,
                                         "1.1.0"})) << c.name;
    }
    // Going back only switches the state. The restored build is not started within the same
    // "play".
    EXPECT_TRUE(test::game_starts(launcher.channel() / "1.0.0").empty()) << c.name;
    EXPECT_TRUE(launcher.lock_is_free()) << c.name;
  }
}

// A quick failure rolls back only to an older build: after one rollback, the previous version is
// the build just judged broken, and the next failure is a plain one.
TEST(Play, TheAutomaticRollbackNeverGoesForward) {
  struct Case {
    const char* name;
    const char* current;
    const char* previous;
    const char* error;
  } cases[] = {
      {"previous older", "1.1.0", "1.0.0", "Сбой запуска. Восстановлена предыдущая версия."},
      {"previous newer (after a rollback)", "1.0.0", "1.1.0", "Игра завершилась с ошибкой"},
      {"previous the same number", "1.0.0", "1.0.0.0", "Игра завершилась с ошибкой"},
      {"previous older and repaired", "1.1.0", "1.0.0-repair-a1B2c3", "Сбой запуска. Восстановлена предыдущая версия."},
      {"current repaired", "1.1.0-repair-a1B2c3", "1.0.0", "Сбой запуска. Восстановлена предыдущая версия."},
      {"previous newer and repaired", "1.0.0", "1.1.0-repair-a1B2c3", "Игра завершилась с ошибкой"},
  };
  for (const auto& c : cases) {
    // No scripted clock is set here: the game ends at once, far below 20 seconds of real time, so
    // each failure counts as a quick one.
    Launcher launcher;
    launcher.add_version(c.current, "exit 1");
    launcher.add_version(c.previous, "exit 1");
    launcher.commit({c.current, c.previous, "1.1.0"});
    auto reply = work(launcher.app(), "play", "stable");
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().text(), c.error) << c.name;
    bool rolled_back = std::string_view(c.error).starts_with("Сбой запуска");
    // A rollback swaps current and previous and leaves newest alone, so the version rolled back
    // from stays on record as the highest installed.
    State expected = rolled_back ? State{c.previous, c.current, "1.1.0"} : State{c.current, c.previous, "1.1.0"};
    EXPECT_EQ(launcher.state(), expected) << c.name;
  }

  // Installed 1.0.0, then 1.1.0, whose start fails for a reason of the machine: one rollback, then
  // plain failures that leave 1.0.0 in place.
  Launcher launcher;
  // Two lines for the two plays that 1.0.0 gets below; 1.1.0 is started once and needs one.
  launcher.add_version("1.0.0", "exit 1\nexit 1");
  launcher.add_version("1.1.0", "exit 1");
  launcher.commit({"1.1.0", "1.0.0", "1.1.0"});
  auto play = [&] {
    auto reply = work(launcher.app(), "play", "stable");
    return reply ? std::string("played") : reply.error().text();
  };
  EXPECT_EQ(play(), "Сбой запуска. Восстановлена предыдущая версия.");
  // The second round shows that the refusal lasts: neither failure switches back to 1.1.0,
  // although it is still named as the previous version.
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(play(), "Игра завершилась с ошибкой") << run;
    EXPECT_EQ(launcher.state(), (State{"1.0.0", "1.1.0", "1.1.0"})) << run;
  }
}

// The automatic rollback checks the build it goes back to like the one asked for: a file of it
// written since it was checked, with no release server to make it again from, keeps the build
// that failed instead of switching to damaged files.
TEST(Play, NoAutomaticRollbackToADamagedBuild) {
  Launcher launcher;
  two_versions(launcher, "exit 1", true);
  const fs::path folder = launcher.channel() / "1.0.0";
  test::write_file(folder / "data" / "own.pak", "own");
  // Replaces the document that add_version wrote with one that also names own.pak, taken while the
  // file still holds "own".
  test::write_file(launcher.channel() / "1.0.0.json",
                   release_of(folder, {"data/own.pak", "game.script", "voskelin.x86_64"}, "stable", "1.0.0").write());
  // The size stays 3 bytes, so only the contents tell the damaged file from the good one.
  test::write_file(folder / "data" / "own.pak", "OWN");
  // One second is a quick failure, which would go back to 1.0.0 if that build were intact.
  test::ScriptedClock clock({1s});
  launcher.app().clock = clock.clock();

  auto reply = work(launcher.app(), "play", "stable");
  ASSERT_FALSE(reply);
  // message() is compared, not text(), so the detail that follows the message is left open and
  // shown only when the check fails.
  EXPECT_EQ(reply.error().message(), "Предыдущая версия повреждена") << reply.error().text();
  EXPECT_EQ(launcher.state(), (State{"1.1.0", "1.0.0", "1.1.0"}));
  // The failed run is recorded but no rollback is, since the switch did not happen.
  EXPECT_EQ(launcher.queued(), (std::vector<Queued>{{"play", "1.1.0", 0, ""}, {"play_error", "1.1.0", 1, "nonzero"}}));
  EXPECT_TRUE(launcher.lock_is_free());
}

TEST(Play, MissingGameIsAnErrorBeforeAnyStart) {
  struct Case {
    const char* name;
    bool managed;
    const char* error;
  } cases[] = {{"nothing installed", false, "Не найдена игра рядом с лаунчером: на канале stable ничего не установлено"},
               {"executable deleted", true, "Не найдена игра рядом с лаунчером"}};
  for (const auto& c : cases) {
    Launcher launcher;
    if (c.managed) {
      two_versions(launcher, "exit 0", true);
      // 1.0.0 is still installed, yet the expected answer is the missing game: the automatic
      // rollback answers a failed start, and here none was tried.
      fs::remove(launcher.channel() / "1.1.0" / "voskelin.x86_64");
    }
    auto reply = work(launcher.app(), "play", "stable");
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().text(), c.error) << c.name;
    // The search for the game comes before the "play" record, so a missing game leaves nothing in
    // the queue.
    EXPECT_TRUE(launcher.queued().empty()) << c.name;
    EXPECT_TRUE(launcher.lock_is_free()) << c.name;
  }
}

// The channel has no installed version here, so the game comes from the launcher's home folder.
// Its quick failure stays a plain error, as there is no previous version to return to.
TEST(Play, GameNextToTheLauncherRunsAndHasNoRollback) {
  Launcher launcher;
  test::TempDir other;
  fs::path home = other / "home";
  test::install_game(home, "exit 1");
  // This file is where the version in the record below comes from; its trailing newline does not
  // end up there.
  test::write_file(home / "voskelin.version", "1.3.0\n");
  // Made after the Launcher, whose own home has no game, so that this folder is the one in effect
  // during the call.
  test::ChildHome child(home);
  auto reply = work(launcher.app(), "play", "stable");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "Игра завершилась с ошибкой");
  EXPECT_EQ(test::game_starts(home).size(), 1u);
  auto queued = launcher.queued();
  ASSERT_EQ(queued.size(), 2u);
  // The real clock is used and the time is in whole seconds, so a game that ends at once is
  // recorded with 0.
  EXPECT_EQ(queued[1], (Queued{"play_error", "1.3.0", 0, "nonzero"}));
}

TEST(Play, HoldsTheLockForTheWholeRun) {
  Launcher launcher;
  // The script keeps the game running until a file named "go" appears in its folder, so the test
  // decides when the run ends.
  two_versions(launcher, "wait go exit 0", true);
  fs::path game = launcher.channel() / "1.1.0";
  // A value for the case that the thread never stores a reply: the check after the join then fails
  // with this text.
  Result<json::Value> played = fail("not run");
  std::thread running([&] { played = work(launcher.app(), "play", "stable"); });
  bool started = eventually([&] { return fs::exists(game / "game.log"); });
  // EXPECT rather than ASSERT, because returning here would destroy a thread that is still
  // joinable, which ends the whole test program.
  EXPECT_TRUE(started);
  if (started) {
    for (const char* op : {"verify", "rollback", "play", "size", "uninstall"}) {
      auto reply = work(launcher.app(), op, "stable");
      // A reply that should have been refused shows up as "success" in the failure text, next to
      // the name of the operation.
      EXPECT_EQ(reply ? "success" : reply.error().text(), busy(launcher.channel())) << op;
    }
    // Operations that take no lock still run.
    EXPECT_TRUE(work(launcher.app(), "local", "stable"));
  }
  // Written even if the game was not seen to start, since otherwise the join could wait forever on
  // a game waiting for this file.
  test::write_file(game / "go", "");
  // `played` is written by the other thread, so it may be read only after this join.
  running.join();
  ASSERT_TRUE(played) << played.error().text();
  EXPECT_EQ(test::game_starts(game).size(), 1u);
  // The "play" that was refused in the loop left no record; only the real run did.
  EXPECT_EQ(launcher.queued(), (std::vector<Queued>{{"play", "1.1.0", 0, ""}}));
  EXPECT_TRUE(work(launcher.app(), "rollback", "stable"));
  EXPECT_TRUE(fs::exists(game / "voskelin.x86_64")) << "uninstall refused while the game ran";
}

// A game that starts a process which outlives it: "play" holds the lock until that one has
// ended too, so that neither an update nor an uninstall changes the folder under it.
TEST(Play, HoldsTheLockUntilEveryProcessOfTheGameHasEnded) {
  Launcher launcher;
  test::TempDir server_dir;
  test::Publisher pub(server_dir / "server");
  // A newer version is on offer so that "apply" has real work to do. If it got past the lock, the
  // current version would become 1.2.0 and the last check would fail.
  pub.publish("1.2.0", {{test::kGame, "newer game"}});
  launcher.app().settings.release_url = pub.server().base();
  launcher.app().settings.release_key = pub.key().public_hex();
  // With "leave" the game's own process ends but leaves another one behind, which runs until "go"
  // appears.
  two_versions(launcher, "leave go exit 0", true);
  fs::path game = launcher.channel() / "1.1.0";
  Result<json::Value> played = fail("not run");
  std::thread running([&] { played = work(launcher.app(), "play", "stable"); });
  // "alone" appears once the game's own process has ended; what it left behind still runs.
  bool alone = eventually([&] { return fs::exists(game / "alone"); });
  EXPECT_TRUE(alone);
  if (alone) {
    for (const char* op : {"apply", "uninstall", "rollback", "verify", "play"}) {
      auto reply = work(launcher.app(), op, "stable");
      EXPECT_EQ(reply ? "success" : reply.error().text(), busy(launcher.channel())) << op;
    }
  }
  // Ends the process left behind, and with it the wait that keeps the lock held.
  test::write_file(game / "go", "");
  running.join();
  ASSERT_TRUE(played) << played.error().text();
  EXPECT_TRUE(launcher.lock_is_free());
  EXPECT_EQ(test::game_starts(game).size(), 1u);
  EXPECT_EQ(launcher.state().current, "1.1.0") << "nothing was installed under the game";
}

// "size" counts the channel's builds, documents, staging and state, a file two builds share
// once; "uninstall" removes them and nothing else, read-only builds too, and replies with the
// snapshot of a channel where nothing was ever installed.
TEST(Uninstall, RemovesTheChannelsInstallAndNothingElse) {
  Launcher launcher;
  two_versions(launcher, "exit 0", true);
  // Two levels up from data/games/stable is the launcher's data folder.
  fs::path data = launcher.channel().parent_path().parent_path();
  test::write_file(launcher.channel() / "1.1.0.json", "{}");
  test::write_file(launcher.channel() / "staging.sha256", std::string(64, '0'));
  // Stands for an update that was staged and not finished; its bytes must be counted by "size" and
  // removed by "uninstall".
  test::write_file(launcher.channel() / ".1.2.0.partial" / "data" / "a", "staged");
  // "shared" is a second name for the executable of 1.0.0, so the two builds hold the same bytes
  // on disk once.
  fs::create_hard_link(launcher.channel() / "1.0.0" / "voskelin.x86_64", launcher.channel() / "1.1.0" / "shared");
  // A build of another channel, which must survive. The name is not a version folder, so no
  // document is written for it.
  launcher.add_version("../beta/1.1.0", "exit 0");
  test::write_file(data / "launcher" / "voskelin-launcher", "bundle");
  for (const auto& entry : fs::recursive_directory_iterator(launcher.channel() / "1.1.0")) {
    // Takes the write permission from what lies inside 1.1.0, folders included. On Linux a folder
    // without it does not let its entries be deleted, whatever the permissions of the files are.
    fs::permissions(entry.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }

  std::uint64_t expected = 0;
  for (const auto& entry : fs::recursive_directory_iterator(launcher.channel())) {
    // "shared" is left out by name because its bytes are already counted under 1.0.0; adding it
    // would expect the executable twice.
    if (entry.is_regular_file() && entry.path().filename() != "shared") expected += entry.file_size();
  }
  auto size = work(launcher.app(), "size", "stable");
  ASSERT_TRUE(size) << size.error().text();
  EXPECT_EQ(*size, expected);

  auto reply = work(launcher.app(), "uninstall", "stable");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply, launcher.snapshot_now());
  EXPECT_EQ((*reply)["installed"], false);
  EXPECT_EQ((*reply)["managed"], false);
  EXPECT_EQ((*reply)["previous"], false);
  // The lock file stays. If it were removed while held, another process could make a new file of
  // that name and lock it at the same time.
  EXPECT_EQ(test::entries(launcher.channel()), std::vector<std::string>{"update.lock"});
  EXPECT_EQ(work(launcher.app(), "size", "stable").value(), 0u);
  EXPECT_TRUE(fs::exists(data / "games" / "beta" / "1.1.0" / "voskelin.x86_64"));
  EXPECT_EQ(test::read_file(data / "launcher" / "voskelin-launcher"), "bundle");
  EXPECT_TRUE(usage::load(launcher.usage_file())) << "usage.json stays";
  EXPECT_TRUE(launcher.lock_is_free());
}

// A channel folder that is a link to a folder of the player's: "uninstall" refuses it and makes
// nothing there, not even its lock file.
TEST(Uninstall, RefusesALinkedChannelFolder) {
  Launcher launcher;
  // Three levels up from data/games/stable is the test's temporary folder, so the player's folder
  // lies outside the launcher's data.
  const fs::path player = launcher.channel().parent_path().parent_path().parent_path() / "player";
  // The names look like a version folder and a release document, so an uninstall that followed the
  // link would take them for builds and delete them.
  test::write_file(player / "1.2.3" / "notes.txt", "mine");
  test::write_file(player / "4.5.6.json", "{}");
  fs::create_directories(launcher.channel().parent_path());
  fs::create_directory_symlink(player, launcher.channel());
  auto reply = work(launcher.app(), "uninstall", "stable");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(),
            "Не удалось удалить игру: " + launcher.channel().string() + " is a link, not the launcher's own folder");
  // The list has no update.lock, which shows that the refusal came before the lock was taken.
  EXPECT_EQ(test::entries(player), (std::vector<std::string>{"1.2.3", "4.5.6.json"}));
  EXPECT_EQ(test::read_file(player / "1.2.3" / "notes.txt"), "mine");
}

// The release document of a version folder, with hashes of the files as they are now.

TEST(Verify, InstalledFilesAgainstTheStoredRelease) {
  // Each row damages an intact install in one way. `damage` gets the channel's folder, not the
  // version's, so that it can also reach the document and move files out of the build.
  struct Case {
    const char* name;
    std::function<void(const fs::path& channel)> damage;
    const char* error;  // nullptr: success
  } cases[] = {
      {"intact", [](const fs::path&) {}, nullptr},
      {"files the release does not name", [](const fs::path& c) { test::write_file(c / "1.1.0" / "saves" / "a", "x"); }, nullptr},
      {"changed byte",
       [](const fs::path& c) {
         std::string bytes = test::read_file(c / "1.1.0" / "data" / "world.pak");
         // Turns one 'w' into 'v' and keeps the size at 5000 bytes, so the change shows only in
         // the hash.
         bytes[3] ^= 1;
         test::write_file(c / "1.1.0" / "data" / "world.pak", bytes);
       },
       "Повреждён файл data/world.pak"},
      {"missing file", [](const fs::path& c) { fs::remove(c / "1.1.0" / "data" / "world.pak"); },
       "Нет файла data/world.pak: open CHANNEL/1.1.0/data/world.pak: No such file or directory"},
      // Only a regular file reached without a link counts, and nothing waits on a pipe.
      {"named pipe",
       [](const fs::path& c) {
         fs::remove(c / "1.1.0" / "data" / "world.pak");
         // ASSERT leaves only this lambda; the case goes on and the test is marked as failed.
         ASSERT_EQ(::mkfifo((c / "1.1.0" / "data" / "world.pak").c_str(), 0644), 0);
       },
       "Нет файла data/world.pak: open CHANNEL/1.1.0/data/world.pak: not a regular file"},
      {"folder",
       [](const fs::path& c) {
         fs::remove(c / "1.1.0" / "data" / "world.pak");
         fs::create_directories(c / "1.1.0" / "data" / "world.pak" / "inside");
       },
       "Нет файла data/world.pak: open CHANNEL/1.1.0/data/world.pak: not a regular file"},
      {"link to an intact copy",
       [](const fs::path& c) {
         // The bytes behind the link are exactly the right ones. The file is refused all the same,
         // because it is reached through a link.
         fs::rename(c / "1.1.0" / "data" / "world.pak", c / "world.pak");
         fs::create_symlink(c / "world.pak", c / "1.1.0" / "data" / "world.pak");
       },
       "Нет файла data/world.pak: open CHANNEL/1.1.0/data/world.pak: Too many levels of symbolic links"},
      {"linked folder on the way",
       [](const fs::path& c) {
         // The expected error names the folder "data" and not the file: the path is followed one
         // folder at a time, and the walk stops at the first one that is a link.
         fs::rename(c / "1.1.0" / "data", c / "data");
         fs::create_directory_symlink(c / "data", c / "1.1.0" / "data");
       },
       "Нет файла data/world.pak: open CHANNEL/1.1.0/data: Not a directory"},
      {"missing release document", [](const fs::path& c) { fs::remove(c / "1.1.0.json"); },
       "open CHANNEL/1.1.0.json: No such file or directory"},
      {"release of another channel",
       [](const fs::path& c) {
         // The document is valid in itself and describes files that are there, so the channel is
         // the one thing wrong with it.
         test::write_file(c / "1.1.0.json", release_of(c / "1.1.0", {"voskelin.x86_64"}, "beta").write());
       },
       "Не тот канал или платформа"},
  };
  for (const auto& c : cases) {
    Launcher launcher;
    two_versions(launcher, "exit 0", true);
    fs::path folder = launcher.channel() / "1.1.0";
    test::write_file(folder / "data" / "world.pak", std::string(5000, 'w'));
    // Written before the damage and naming world.pak as well, since the document from add_version
    // lists only the script and the executable.
    test::write_file(launcher.channel() / "1.1.0.json", release_of(folder, {"voskelin.x86_64", "data/world.pak"}).write());
    c.damage(launcher.channel());
    auto reply = work(launcher.app(), "verify", "stable");
    if (c.error == nullptr) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().text();
      EXPECT_EQ(*reply, launcher.snapshot_now()) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error().text(), test::with_path(c.error, "CHANNEL", launcher.channel())) << c.name;
    }
    EXPECT_TRUE(test::game_starts(folder).empty()) << c.name;
    EXPECT_TRUE(launcher.queued().empty()) << c.name;
    EXPECT_TRUE(launcher.lock_is_free()) << c.name;
  }
}

TEST(Verify, GameTheLauncherDidNotInstall) {
  Launcher launcher;
  test::TempDir other;
  test::install_game(other / "home", "exit 0");
  test::ChildHome child(other / "home");
  // The launcher does see this game as installed, so the refusal below comes from the missing
  // stored release and not from a missing game.
  ASSERT_EQ(launcher.snapshot_now()["installed"], true);
  auto reply = work(launcher.app(), "verify", "stable");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "Нужна установка через лаунчер");
}

// "verify" runs in a real process that is stopped while the kernel lists its lock on the
// channel's "update.lock", so that it holds the lock for as long as the test needs. The process
// runs freely until then; when it ends its check before the stop lands, a new one is started.
TEST(Verify, PlayWhileVerifyHoldsTheLockFailsAtOnce) {
  Launcher launcher;
  two_versions(launcher, "exit 0", true);
  fs::path folder = launcher.channel() / "1.1.0";
  fs::path large = folder / "data" / "stream.pak";
  test::write_file(large, "");
  // The file grows to 128 MiB of zeros without being written out. The check still has to read and
  // hash them, which gives the loop below time to catch it holding the lock.
  fs::resize_file(large, 128 << 20);
  test::write_file(launcher.channel() / "1.1.0.json", release_of(folder, {"voskelin.x86_64", "data/stream.pak"}).write());

  test::Launch launch;
  launch.argv = {VK_TEST_CTL, (launcher.channel().parent_path().parent_path()).string(), "", "", "verify", "stable"};
  launch.env = {{"VOSKELIN_LAUNCHER_CHILD", std::nullopt}};
  test::TempDir logs;
  std::optional<test::Background> verifying;
  auto holds_lock = [&] {
    // /proc/locks: "1: FLOCK  ADVISORY  WRITE PID MAJOR:MINOR:INODE 0 EOF".
    std::string needle = " FLOCK  ADVISORY  WRITE " + std::to_string(verifying->pid()) + " ";
    // If the file cannot be read, the lock counts as not held.
    return os::read_file("/proc/locks").value_or("").find(needle) != std::string::npos;
  };
  auto stopped = [&] {
    std::string text = os::read_file("/proc/" + std::to_string(verifying->pid()) + "/stat").value_or("");
    // The process name stands in brackets and may itself contain spaces or brackets, so the search
    // is for the last ')'. In "123 (name) T 1" the state letter is two characters after it.
    auto end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'T';
  };
  bool inside = false;
  for (int attempt = 0; attempt < 20 && !inside; ++attempt) {
    verifying.reset();
    verifying.emplace(launch, logs / "out", logs / "err");
    // There is no sleep in this loop: the lock may be held only briefly, and a pause could miss
    // it. It also ends when the process does.
    while (!holds_lock() && !verifying->poll()) {
    }
    if (verifying->poll()) continue;
    verifying->signal(SIGSTOP);
    // SIGSTOP takes effect a little later than the call, so the lock is looked at again only once
    // the kernel reports the process as stopped or it has ended.
    ASSERT_TRUE(eventually([&] { return stopped() || verifying->poll(); }));
    // The lock may have been released between the listing and the stop, so it has to be seen once
    // more while the process stands still.
    inside = !verifying->poll() && holds_lock();
    if (!inside) {
      // Stopped too late: the process is let go on, must still succeed, and the next attempt
      // starts a new one.
      verifying->signal(SIGCONT);
      EXPECT_EQ(verifying->wait(), 0) << test::read_file(logs / "err");
    }
  }
  ASSERT_TRUE(inside) << "verify never held the lock when it was stopped";

  auto started = std::chrono::steady_clock::now();
  auto played = work(launcher.app(), "play", "stable");
  auto waited = std::chrono::steady_clock::now() - started;
  // Continued before any of the checks, because an ASSERT that returned earlier would leave the
  // process stopped.
  verifying->signal(SIGCONT);
  EXPECT_EQ(verifying->wait(), 0) << test::read_file(logs / "err");

  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().text(), busy(launcher.channel()));
  EXPECT_LT(waited, 5s);  // refused, not queued behind "verify"
  EXPECT_TRUE(test::game_starts(folder).empty());
  // The same call succeeds once "verify" has ended, so the refusal came from the lock and from
  // nothing else in the setup.
  EXPECT_TRUE(work(launcher.app(), "play", "stable"));
}

TEST(Rollback, OnRequest) {
  struct Case {
    const char* name;
    bool previous;
    bool previous_folder;
    bool written;  // a file of the previous build only, written since its document was stored
    const char* error;
  } cases[] = {
      {"previous version", true, true, false, nullptr},
      {"no previous version", false, false, false, "Нет предыдущей версии"},
      {"previous folder deleted", true, false, false, "Нет предыдущей версии"},
      // No release server here (port 9) to make it again from: nothing is switched.
      {"previous build written to", true, true, true, "Предыдущая версия повреждена"},
  };
  for (const auto& c : cases) {
    Launcher launcher;
    two_versions(launcher, "exit 0", c.previous);
    // state.json still names 1.0.0 here; a previous version whose folder is gone is treated like
    // none at all.
    if (c.previous && !c.previous_folder) fs::remove_all(launcher.channel() / "1.0.0");
    if (c.written) {
      const fs::path folder = launcher.channel() / "1.0.0";
      test::write_file(folder / "data" / "own.pak", "own");
      test::write_file(launcher.channel() / "1.0.0.json",
                       release_of(folder, {"data/own.pak", "game.script", "voskelin.x86_64"}, "stable", "1.0.0").write());
      // Same length as before, so the build differs from its document only in what the file holds.
      test::write_file(folder / "data" / "own.pak", "OWN");
    }
    // Kept as raw bytes, so that even a rewrite with an equal meaning but another form would be
    // noticed.
    std::string before = test::read_file(launcher.channel() / "state.json");
    auto reply = work(launcher.app(), "rollback", "stable");
    if (c.error == nullptr) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().text();
      EXPECT_EQ(*reply, launcher.snapshot_now()) << c.name;
      EXPECT_EQ((*reply)["version"], "1.0.0") << c.name;
      // The version left becomes the previous one, and newest stays at 1.1.0 although 1.0.0 is now
      // current.
      EXPECT_EQ(launcher.state(), (State{"1.0.0", "1.1.0", "1.1.0"})) << c.name;
      EXPECT_EQ(launcher.queued(), (std::vector<Queued>{{"rollback", "1.1.0", 0, ""}})) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error().message(), c.error) << c.name << ": " << reply.error().text();
      EXPECT_EQ(test::read_file(launcher.channel() / "state.json"), before) << c.name;
      EXPECT_TRUE(launcher.queued().empty()) << c.name;
    }
    EXPECT_TRUE(launcher.lock_is_free()) << c.name;
  }
}

}  // namespace
}  // namespace vk
