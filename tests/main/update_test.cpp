// "check" and "apply" through `work` against a local release server (and a local storefront),
// with the usage messages they queue, and the progress reporter's rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "main/action.h"
#include "main/progress.h"
#include "os/lock.h"
#include "tests/main/fixture.h"
#include "lib/state.h"
#include "tests/support/casefold_fs.h"
#include "tests/support/publisher.h"
#include "tests/support/storefront_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_game.h"
#include "usage/store.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::kGame;
using test::noise;

constexpr std::size_t MiB = 1 << 20;

// The same seed gives the same bytes, so a test can call game(1) again to get what it published.
// The pak takes seed + 1: game(1) uses seeds 1 and 2, game(5) uses 5 and 6, and the two share no
// noise. Together the files hold 2 MiB + 5 + 6 MiB + 0 = 8388613 bytes.
Files game(std::uint64_t seed) {
  return {{kGame, noise(seed, 2 * MiB + 5)}, {"data/world.pak", noise(seed + 1, 6 * MiB)}, {"data/empty", ""}};
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = test::app_in(dir / "data", opened);
    app.settings.release_url = pub.server().base();
    app.settings.release_key = pub.key().public_hex();
    app.settings.site_url = "http://127.0.0.1:9/site/";
    // Every event is recorded before the test's hook sees it. The hook runs with the mutex held,
    // so it must not take the mutex itself. The emitter reports success each time, so it never
    // ends an operation by its own result.
    app.emit = [this](std::string_view event, const json::Value& payload) -> Result<void> {
      std::lock_guard lock(mutex);
      EXPECT_EQ(event, "progress");
      events.push_back(payload);
      if (on_event) on_event(payload);
      return {};
    };
    // Consent is recorded before the test body, since the tests count the messages that their
    // operations queue.
    ASSERT_TRUE(usage::opt_in(usage_file, true).has_value());
  }

  Result<json::Value> work(std::string_view op, std::string_view name = "stable") {
    // The qualifier is needed: inside the class a plain `work` finds this member, which hides the
    // free function.
    return vk::work(app, op, name);
  }
  // A failure is recorded but does not end the test: the caller gets a null value and its own
  // checks go on. The error text is read only when the expectation fails, so a good reply is never
  // asked for its error.
  json::Value work_ok(std::string_view op, std::string_view name = "stable") {
    auto reply = work(op, name);
    EXPECT_TRUE(reply.has_value()) << op << ": " << reply.error().text();
    return reply ? *reply : json::Value();
  }
  // kind and version of every queued usage message.
  std::vector<std::string> queued() {
    // The store's lock is held for the whole read, so the record is not read in the middle of a
    // change made under that lock.
    std::lock_guard lock(usage::store_lock());
    std::vector<std::string> out;
    // A record that cannot be loaded gives an empty list, the same as a queue with no messages.
    if (auto record = usage::load(usage_file)) {
      // A message without a version keeps the space: "install_error " is what a failed first
      // install leaves.
      for (const auto& m : record->pending) out.push_back(m.kind + " " + m.version);
    }
    return out;
  }
  // An installed game that the launcher manages, without going through an install.
  void installed(const std::string& version) {
    test::write_file(channel / version / kGame, "game");
    // The state names only the current build, with no previous one, and `current` must match the
    // folder written above.
    test::write_file(channel / "state.json", "{\"current\":\"" + version + "\"}");
  }

  // Declared first because the publisher and both paths below are built from it. Members are
  // destroyed in reverse order, so the folder also outlives the server that works in it.
  test::TempDir dir;
  test::Publisher pub{dir / "server"};
  test::Opened opened;
  App app;
  fs::path usage_file = dir / "data" / "usage.json";
  // The folder of the "stable" channel, the default name in `work`; a test that uses another
  // channel or data folder needs its own path.
  fs::path channel = dir / "data" / "games" / "stable";
  // Taken by the emitter for each event. The tests read `events` without it, but only after `work`
  // has returned.
  std::mutex mutex;
  std::vector<json::Value> events;
  std::function<void(const json::Value&)> on_event;
};

TEST_F(UpdateTest, CheckComparesVersionNumbers) {
  struct Case {
    const char* installed;  // nullptr: nothing installed
    const char* latest;
    bool update;
  };
  // Parts compare as numbers: as text "1.10.0" would sort before "1.2.0" and the first update
  // would be missed. A trailing zero part makes no newer version, and an older latest release is
  // not offered.
  for (const Case& c : {Case{"1.2.0", "1.10.0", true}, Case{"1.10.0", "1.10.0", false},
                        Case{"1.10.0", "1.10.0.0", false}, Case{"1.10.0", "1.9.7", false},
                        Case{nullptr, "1.0.0", true}}) {
    SCOPED_TRACE(std::string(c.installed ? c.installed : "none") + " -> " + c.latest);
    // Each case starts from an empty channel; otherwise the build of the case before would still
    // be there when nothing should be installed.
    fs::remove_all(channel);
    if (c.installed) installed(c.installed);
    pub.publish(c.latest, game(1));
    // "check" takes no lock: it works while an install holds the channel.
    auto held = os::lock(channel);
    ASSERT_TRUE(held.has_value());
    json::Value reply = work_ok("check");
    EXPECT_EQ(reply["latest"], c.latest);
    EXPECT_EQ(reply["title"], std::string("Выпуск ") + c.latest);
    EXPECT_EQ(reply["notes"], "Заметки");
    EXPECT_EQ(reply["update"], c.update);
    EXPECT_EQ(reply["installed"], c.installed != nullptr);
  }
  // Five checks, with and without an offer, leave no usage message and send no progress.
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(events.empty());
}

// The page is given at most 200 characters of a title and 16 KB of notes; the document keeps
// them whole.
TEST_F(UpdateTest, CheckCutsALongTitleAndLongNotesForThePage) {
  // Twice this is 198 characters, so adding three Cyrillic letters makes 201 and the cut drops
  // just the last. Titles are counted in characters, notes in bytes: after 16383 bytes a two-byte
  // letter would end at 16385, so it is dropped whole and the notes stop at 16383.
  const std::string letters = "Ёж" + std::string(97, 'x');  // 99 characters, 100 bytes
  struct Case {
    std::string title, notes;
    std::string page_title, page_notes;
  } cases[] = {
      {std::string(200, 't'), std::string(16384, 'n'), std::string(200, 't'), std::string(16384, 'n')},
      {std::string(201, 't'), std::string(16385, 'n'), std::string(200, 't'), std::string(16384, 'n')},
      {letters + letters + "Жжж", std::string(16383, 'n') + "Жx", letters + letters + "Жж", std::string(16383, 'n')},
      {std::string(3 << 20, 'T'), std::string(1 << 20, 'N'), std::string(200, 'T'), std::string(16384, 'N')},
  };
  // The files are published once; each case changes only the title and notes and serves the
  // document again.
  Release release = pub.publish("1.0.0", game(1));
  for (const auto& c : cases) {
    release.title = c.title;
    release.notes = c.notes;
    pub.serve(release);
    json::Value reply = work_ok("check");
    EXPECT_EQ(reply["title"], c.page_title) << c.title.size();
    EXPECT_EQ(reply["notes"], c.page_notes) << c.notes.size();
  }
}

// On a file system that ignores case (NTFS, APFS, ext4 with casefold; FUSE here) a release with
// "data" and "DATA/x" would stage the one over the other: it is refused before anything is
// staged, and the build in use stays.
TEST_F(UpdateTest, ApplyOnAFileSystemThatIgnoresCase) {
  test::CasefoldFs ci(dir / "backing", dir / "ci");
  if (!ci.mounted()) GTEST_SKIP() << "no file system that ignores case here: " << ci.refused();
  test::write_file(dir / "ci" / "Probe", "p");
  ASSERT_EQ(test::read_file(dir / "ci" / "PROBE"), "p") << "the file system does not ignore case";
  ASSERT_EQ(test::entries(dir / "ci"), std::vector<std::string>{"Probe"}) << "the file system does not keep case";
  // From here the app works in the mounted folder, so the fixture's `channel` no longer points at
  // its builds and `channel_ci` takes its place.
  app.data_folder = [this]() -> Result<fs::path> { return dir / "ci" / "data"; };
  const fs::path channel_ci = dir / "ci" / "data" / "games" / "stable";

  Release release = pub.publish("1.0.0", game(1));
  EXPECT_EQ(work_ok("apply")["version"], "1.0.0");
  // Reading the installed pak under another case shows that the build itself lies on the folding
  // file system.
  EXPECT_EQ(test::read_file(channel_ci / "1.0.0" / "DATA" / "WORLD.PAK"), game(1).at("data/world.pak"));

  // Each pair needs one name to be both a file and a folder once case is ignored: "Data/world.pak"
  // is a file, while "data/WORLD.pak/x" needs a folder there.
  for (const auto& [file, below] : {std::pair{"data", "DATA/x"}, {"Data/world.pak", "data/WORLD.pak/x"}}) {
    // A fresh copy for each pair keeps the first pair's files out of the second round.
    Release clash = release;
    clash.version = "1.1.0";
    clash.files.push_back(pub.asset(file, {"a file"}, {1}));
    clash.files.push_back(pub.asset(below, {"below it"}, {1}));
    pub.serve(clash);
    for (const char* op : {"check", "apply"}) {
      auto reply = work(op);
      ASSERT_FALSE(reply) << op << " " << file;
      EXPECT_EQ(reply.error().text(), "Недопустимый путь") << op << " " << file;
    }
    // The refusal must leave both the state and the disk as they were: 1.0.0 stays current and no
    // partial folder appears.
    EXPECT_EQ(State::load(channel_ci).value().current, "1.0.0") << file;
    EXPECT_FALSE(fs::exists(channel_ci / ".1.1.0.partial")) << "nothing was staged for " << file;
  }
}

// An offer says how much its install downloads: what the install that follows does download.
TEST_F(UpdateTest, CheckSaysHowMuchTheOfferDownloads) {
  Files first = game(1);
  Files changed = first;
  // The replacement has the same length, so the pak keeps its size and only the data around the 3
  // MiB mark differs.
  changed["data/world.pak"].replace(3 * MiB, 100, noise(99, 100));
  Files other = game(5);
  struct Step {
    const char* name;
    const char* version;
    const Files* files;
  };
  // The steps run in order on one channel, each starting from the build the last one left. The
  // versions must rise, even when the content goes back to the first, or there would be no offer
  // to measure.
  const Step steps[] = {
      {"nothing installed", "1.0.0", &first},
      {"a few bytes changed", "1.1.0", &changed},
      {"everything changed", "1.2.0", &other},
      {"back to the first", "1.3.0", &first},  // most of it from the previous build
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    pub.publish(step.version, *step.files);
    json::Value offer = work_ok("check");
    ASSERT_EQ(offer["update"], true);
    ASSERT_TRUE(offer.contains("download")) << offer;
    json::Value done = work_ok("apply");
    // The offer is compared with the real download rather than a fixed number, so the test does
    // not depend on how files are split.
    EXPECT_EQ(offer["download"], done["downloaded"]);
  }
  json::Value current = work_ok("check");
  EXPECT_EQ(current["update"], false);
  EXPECT_FALSE(current.contains("download")) << "nothing is offered";
}

TEST_F(UpdateTest, CheckWithoutReleaseServerAsksTheStorefront) {
  test::StorefrontServer store;
  // An empty release address is what sends the check to the storefront; its reply carries a
  // version but no title.
  app.settings.release_url = "";
  app.settings.store_api = store.api();
  store.answer(200, "{\"latest\":\"1.4.0\"}");
  installed("1.3.0");
  json::Value reply = work_ok("check");
  EXPECT_EQ(reply["latest"], "1.4.0");
  EXPECT_EQ(reply["update"], true);
  EXPECT_FALSE(reply.contains("title"));
  ASSERT_EQ(store.requests().size(), 1u);
  EXPECT_EQ(store.requests()[0].query, "target=tarvex%2Fvoskelin&channel_name=linux");

  auto beta = work("check", "beta");
  ASSERT_FALSE(beta.has_value());
  EXPECT_EQ(beta.error().text(), "Тестовый канал не подключён");
  // Still one request: the beta channel is refused without asking the storefront.
  EXPECT_EQ(store.requests().size(), 1u);
}

// A repair says how many files it mended: those the build in use did not hold exactly.
TEST_F(UpdateTest, ARepairSaysHowManyFilesItMended) {
  pub.publish("1.0.0", game(1));
  json::Value installed_first = work_ok("apply");
  EXPECT_FALSE(installed_first.contains("mended")) << "an install mends nothing";
  struct Case {
    const char* name;
    std::vector<std::string> damaged;
  };
  const Case cases[] = {
      {"two files damaged", {kGame, "data/world.pak"}},
      {"one file gone", {"data/empty"}},
      {"nothing damaged", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is read again in each round and after each repair, so the test follows whichever
    // folder is current instead of assuming its name.
    auto state = State::load(channel);
    ASSERT_TRUE(state && state->current);
    for (const auto& path : c.damaged) {
      fs::path file = channel / *state->current / path;
      // Adds write permission so the damage can be done whatever mode the install gave the file.
      fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
      if (path == "data/empty") {
        fs::remove(file);
      } else {
        test::write_file(file, "damaged");
      }
    }
    json::Value repaired = work_ok("apply");
    // Expects 2, 1 and 0: a missing empty file counts as mended, and a repair that finds no damage
    // reports zero.
    EXPECT_EQ(repaired["mended"], c.damaged.size());
    auto after = State::load(channel);
    ASSERT_TRUE(after && after->current);
    // All files are compared, not just the damaged ones, so a repair that spoils an intact file
    // fails too.
    for (const auto& [path, content] : game(1)) EXPECT_EQ(test::read_file(channel / *after->current / path), content);
  }
}

TEST_F(UpdateTest, ApplyInstallsUpdatesAndRepairs) {
  pub.publish("1.0.0", game(1));
  json::Value first = work_ok("apply");
  EXPECT_EQ(first["installed"], true);
  EXPECT_EQ(first["version"], "1.0.0");
  EXPECT_EQ(first["managed"], true);
  EXPECT_EQ(first["previous"], false);
  // A first install has nothing to reuse, so it downloads all 8388613 bytes, the total that the
  // first event announces.
  EXPECT_EQ(first["downloaded"], 8 * MiB + 5);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(json::write(events.front()),
            "{\"phase\":\"Подготовка\",\"done\":0,\"total\":8388613,\"downloaded\":0,\"reused\":0}");
  EXPECT_EQ(events.back()["done"], events.back()["total"]);

  Files changed = game(1);
  changed["data/world.pak"].replace(3 * MiB, 100, noise(7, 100));
  // The first release is published again only to get its description for `missing`; 1.1.0 must
  // come after it to be the latest.
  Release v1 = pub.publish("1.0.0", game(1));
  Release v2 = pub.publish("1.1.0", changed);
  json::Value second = work_ok("apply");
  EXPECT_EQ(second["version"], "1.1.0");
  EXPECT_EQ(second["previous"], true);
  // The update may fetch only what the new release has and the old one lacks.
  EXPECT_EQ(second["downloaded"], test::missing(v2, {&v1}).bytes);

  // Applying the version already in use is a repair: the build is intact, so it downloads nothing,
  // yet it queues its own kind of message.
  json::Value third = work_ok("apply");
  EXPECT_EQ(third["version"], "1.1.0");
  EXPECT_EQ(third["downloaded"], 0);
  EXPECT_THAT(queued(), ::testing::ElementsAre("install 1.0.0", "update 1.1.0", "repair 1.1.0"));
}

// The installed build is the game itself: "play" starts it and "verify" accepts it.
TEST_F(UpdateTest, AppliedBuildPlaysAndVerifies) {
  // The playable build is made outside the channel and only read to fill the release, so what
  // starts below is the installed copy.
  fs::path build = dir / "game";
  test::install_game(build, "exit 0", "linux");
  Files files{{"data/world.pak", noise(5, 3 * MiB)}};
  files[kGame] = test::read_file(build / kGame);
  files["game.script"] = test::read_file(build / "game.script");
  pub.publish("1.0.0", files);
  json::Value applied = work_ok("apply");
  ASSERT_EQ(applied["installed"], true);
  work_ok("play");
  EXPECT_EQ(test::game_starts(channel / "1.0.0").size(), 1u);
  work_ok("verify");
}

TEST_F(UpdateTest, ApplyRefusesAnOlderLatestRelease) {
  installed("1.2.0");
  pub.publish("1.1.9", game(1));
  auto refused = work("apply");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Установлена более новая версия");
  // The message carries the installed version, 1.2.0, not the refused 1.1.9.
  EXPECT_THAT(queued(), ::testing::ElementsAre("install_error 1.2.0"));
  EXPECT_FALSE(fs::exists(channel / "staging.sha256"));
}

TEST_F(UpdateTest, PausedApplyQueuesNothingAndTheNextOneResumes) {
  pub.publish("1.0.0", game(1));
  on_event = [](const json::Value& p) {
    // Pausing past 3 MiB of about 8 leaves both saved data to resume from and data still to fetch.
    if (p["downloaded"].get<std::uint64_t>() > 3 * MiB) pause_now("pause");
  };
  // The reporter sends at most one event per 120 ms, so stop from the emitter and let the next
  // report see the flag; a slow server gives it the time.
  pub.server().fault({.kind = test::Fault::stall, .at = 0, .stall_for = std::chrono::milliseconds(300),
                      .path_contains = "/objects/"});
  auto stopped = work("apply");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().text(), "На паузе. Загрузка продолжится с сохранённого блока.");
  // A pause ends `work` with an error, but it is not counted as a failed install.
  EXPECT_TRUE(queued().empty());
  pub.server().clear_fault();

  // Without this the hook would pause the second run as well. The pause flag is not reset here, so
  // the next apply has to start in spite of the earlier pause.
  on_event = nullptr;
  events.clear();
  json::Value done = work_ok("apply");
  EXPECT_EQ(done["installed"], true);
  // Less than the full size proves that data from the paused run was reused.
  EXPECT_LT(done["downloaded"].get<std::uint64_t>(), 8 * MiB + 5);
  EXPECT_THAT(queued(), ::testing::ElementsAre("install 1.0.0"));
}

TEST_F(UpdateTest, ApplyFailureQueuesInstallError) {
  pub.publish("1.0.0", game(1));
  // Only object requests fail, so the release document still arrives and the error comes from the
  // download.
  pub.server().fault({.kind = test::Fault::status, .code = 500, .path_contains = "/objects/"});
  auto failed = work("apply");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().text(), ::testing::HasSubstr("500"));
  EXPECT_THAT(queued(), ::testing::ElementsAre("install_error "));
}

TEST(ProgressReporter, SendsTheFirstAndTheLastAndOnePer120ms) {
  using namespace std::chrono_literals;
  std::vector<std::uint64_t> sent;
  bool broken = false;
  App app;
  app.emit = [&](std::string_view, const json::Value& p) -> Result<void> {
    if (broken) return fail("window closed");
    sent.push_back(p["done"].get<std::uint64_t>());
    return {};
  };
  std::chrono::steady_clock::time_point now{};
  // The reporter reads time through this function, so the test moves the clock by hand and needs
  // no waiting.
  Reporter report = progress_reporter(app, [&] { return now; });
  auto at = [&](std::chrono::milliseconds t, std::uint64_t done) {
    now = std::chrono::steady_clock::time_point{} + t;
    auto r = report(Progress{"Загружаем", done, 100, done, 0});
    EXPECT_TRUE(r.has_value());
  };
  at(0ms, 1);     // first: always
  at(50ms, 2);    // too soon
  at(120ms, 3);   // 120 ms is still too soon
  at(121ms, 4);   // sent
  at(130ms, 100); // done == total: always
  at(140ms, 100);
  // The reports at 50 and 120 ms are dropped: the gap since the last sent one must exceed 120 ms.
  // A finished report passes even 10 ms after another, hence 100 twice.
  EXPECT_THAT(sent, ::testing::ElementsAre(1, 4, 100, 100));

  // During the final check everything is in place: its own bytes decide.
  sent.clear();
  // Done equals total in all of these, which alone would let each one through; `verified` against
  // the total must decide. 300 ms is 160 ms after the last sent report, 350 ms only 50 ms after
  // that.
  auto checked = [&](std::chrono::milliseconds t, std::uint64_t verified) {
    now = std::chrono::steady_clock::time_point{} + t;
    Progress p{"Проверяем установку", 100, 100, 100, 0};
    p.verified = verified;
    EXPECT_TRUE(report(p).has_value());
  };
  checked(300ms, 10);   // sent
  checked(350ms, 20);   // too soon
  checked(360ms, 100);  // the check's end: always
  EXPECT_EQ(sent.size(), 2u);

  broken = true;
  // Moves past the 120 ms limit, so the report reaches the broken emitter instead of being
  // dropped, and its error comes back unchanged.
  now += 1s;
  auto failed = report(Progress{"Загружаем", 5, 100, 5, 0});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "window closed");

  PAUSED.store(true);
  // A finished report would be sent at once and the emitter is still broken, so getting the pause
  // message shows that the flag is looked at first.
  auto stopped = report(Progress{"Загружаем", 100, 100, 5, 0});
  // Cleared before the assertions: the flag is global, and a failed assertion would otherwise
  // leave it set for later tests.
  PAUSED.store(false);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().text(), "На паузе. Загрузка продолжится с сохранённого блока.");
}

}  // namespace
}  // namespace vk
