// The install transaction against a real local release server: first install, update, repair,
// every stop and resume, the edge cases of staging, and download faults.
#include "lib/install.h"

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <thread>

#include "base/config.h"
#include "base/digest.h"
#include "lib/channel.h"
#include "lib/state.h"
#include "lib/verify.h"
#include "os/lock.h"
#include "os/walk.h"
#include "os/whole_file.h"
#include "tests/support/cloning_fs.h"
#include "tests/support/publisher.h"
#include "tests/support/size_limit.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmpfs.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::kGame;
using test::noise;
using ::testing::HasSubstr;

constexpr std::size_t MiB = 1 << 20;

// A game of a few objects per file: one large file, a medium one, a small one, an empty one.
Files game_v1() {
  return {{kGame, noise(1, 3 * MiB + 1234)},
          {"data/big.pak", noise(2, 9 * MiB)},
          {"data/mid.bin", noise(3, 700'000)},
          {"readme.txt", "Воскелин\n"},
          {"data/empty", ""}};
}

// `count` chunks of 1 MiB of noise, from seed `seed` on.
std::vector<std::string> mebibytes(std::uint64_t seed, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(noise(seed + i, MiB));
  return out;
}

// Returns once the server has seen `count` requests, or after a minute.
void wait_for_requests(const test::ReleaseServer& server, std::size_t count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.requests() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// v1 with a few bytes changed in the middle of big.pak, an insertion in the executable, a new
// file and a removed one.
Files game_v2() {
  Files files = game_v1();
  std::string& big = files["data/big.pak"];
  for (std::size_t at : {2 * MiB + 17, 6 * MiB + 3}) big[at] = static_cast<char>(~big[at]);
  files[kGame].insert(MiB, noise(9, 5000));
  files.erase("data/mid.bin");
  files["data/new.bin"] = noise(4, 400'000);
  return files;
}

// The unit in which the file system of `path` hands out space.
std::uint64_t block_size(const fs::path& path) {
  struct statvfs info {};
  EXPECT_EQ(::statvfs(path.c_str(), &info), 0) << path;
  return info.f_frsize;
}

// Records every report; optionally fails one.
struct Recorder {
  std::vector<Progress> seen;
  std::function<Result<void>(const Progress&)> hook;
  Reporter reporter() {
    return [this](const Progress& p) -> Result<void> {
      seen.push_back(p);
      if (hook) return hook(p);
      return {};
    };
  }
};

Result<void> paused() { return fail("На паузе. Загрузка продолжится с сохранённого блока."); }

// The names of the entries of `channel` that a save left behind.
std::vector<std::string> temporaries(const fs::path& channel) {
  std::vector<std::string> out;
  for (const auto& name : test::entries(channel)) {
    if (name.starts_with(".tmp")) out.push_back(name);
  }
  return out;
}

Step copy_step(std::size_t first, std::size_t last, std::uint64_t at, std::vector<std::uint64_t> from,
               std::size_t source = 0) {
  return {.kind = Step::Kind::copy, .first = first, .last = last, .at = at, .from = std::move(from),
          .source = source, .object = 0, .start = 0, .end = 0};
}
Step fetch_step(std::size_t first, std::size_t last, std::uint64_t at, std::size_t object, std::uint64_t start,
                std::uint64_t end) {
  return {.first = first, .last = last, .at = at, .from = {}, .source = 0, .object = object, .start = start, .end = end};
}

// Which chunks are copied and which byte ranges of which objects are asked for, after the
// kept prefix.
TEST(Plan, CopiesWhatIsInstalledAndOneRequestPerMissingRunInsideAnObject) {
  // Chunks a..d of 100, 200, 300 and 400 bytes in two objects: a+b and c+d.
  const std::string a = digest("a"), b = digest("b"), c = digest("c"), d = digest("d");
  const Asset asset{"data/x", "h", {{100, a}, {200, b}, {300, c}, {400, d}}, {{300, "ab"}, {700, "cd"}}, 1000};
  Asset short_of_objects = asset;
  short_of_objects.objects.pop_back();
  struct Case {
    const char* name;
    const Asset& asset;
    std::size_t kept;
    std::vector<Index> installed;
    Result<std::vector<Step>> steps;
  } cases[] = {
      {"nothing installed", asset, 0, {}, std::vector{fetch_step(0, 2, 0, 0, 0, 300), fetch_step(2, 4, 300, 1, 0, 700)}},
      {"after the kept prefix", asset, 1, {}, std::vector{fetch_step(1, 2, 100, 0, 100, 300), fetch_step(2, 4, 300, 1, 0, 700)}},
      {"one chunk installed", asset, 0, {Index{{b, 5000}}},
       std::vector{fetch_step(0, 1, 0, 0, 0, 100), copy_step(1, 2, 100, {5000}), fetch_step(2, 4, 300, 1, 0, 700)}},
      {"a copy across objects", asset, 0, {Index{{b, 10}, {c, 20}}},
       std::vector{fetch_step(0, 1, 0, 0, 0, 100), copy_step(1, 3, 100, {10, 20}), fetch_step(3, 4, 600, 1, 300, 700)}},
      {"everything installed", asset, 0, {Index{{a, 0}, {b, 1}, {c, 2}, {d, 3}}},
       std::vector{copy_step(0, 4, 0, {0, 1, 2, 3})}},
      {"everything kept", asset, 4, {}, std::vector<Step>{}},
      {"no object for a chunk", short_of_objects, 1, {}, fail("Отсутствует объект")},
      {"a later copy fills the gaps of the first", asset, 0, {Index{{b, 10}}, Index{}, Index{{a, 7}, {d, 8}}},
       std::vector{copy_step(0, 1, 0, {7}, 2), copy_step(1, 2, 100, {10}), fetch_step(2, 3, 300, 1, 0, 300),
                   copy_step(3, 4, 600, {8}, 2)}},
      {"the first copy that holds a chunk wins", asset, 2, {Index{{c, 1}}, Index{{c, 2}, {d, 3}}},
       std::vector{copy_step(2, 3, 300, {1}), copy_step(3, 4, 600, {3}, 1)}},
  };
  for (const Case& t : cases) {
    auto steps = plan(t.asset, t.kept, t.installed);
    ASSERT_EQ(steps.has_value(), t.steps.has_value()) << t.name;
    if (steps) {
      EXPECT_EQ(*steps, *t.steps) << t.name;
    } else {
      EXPECT_EQ(steps.error().text(), t.steps.error().text()) << t.name;
    }
  }
  // A text that is no digest of ours is never found, as no computed digest could equal it.
  EXPECT_FALSE((Index{{"A" + a.substr(1), 1}, {"b", 2}}).contains("A" + a.substr(1)));
  EXPECT_EQ((Index{{a, 1}, {a, 2}}).find(a), 2u);
}

class InstallTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::Publisher pub{dir / "server"};
  fs::path channel = dir / "games" / "stable";
  Feed feed = pub.feed();
  Space space = os::available_space;
  std::vector<fs::path> others;
  os::LinkWays ways;

  Result<Progress> run(const Release& release, std::optional<fs::path> game, Recorder& recorder) {
    auto done = install(channel, game, feed, release, recorder.reporter(), others, space, ways);
    if (!done) return std::unexpected(done.error());
    return done->last;
  }
  Progress run_ok(const Release& release, std::optional<fs::path> game = std::nullopt) {
    Recorder recorder;
    auto done = run(release, game, recorder);
    EXPECT_TRUE(done.has_value()) << done.error().text();
    return done ? *done : Progress{};
  }
  State state() {
    auto s = State::load(channel);
    EXPECT_TRUE(s.has_value());
    return s ? *s : State{};
  }
  void expect_verified(const std::string& folder, const Release& release) {
    auto checked = verify(channel / folder, release);
    EXPECT_TRUE(checked.has_value()) << folder << ": " << checked.error().text();
    EXPECT_EQ(test::read_file(channel / (folder + ".json")), release.write());
  }
};

TEST_F(InstallTest, FirstInstallDownloadsEveryObjectWhole) {
  Release v1 = pub.publish("1.0.0", game_v1());
  Recorder recorder;
  auto done = run(v1, std::nullopt, recorder);
  ASSERT_TRUE(done.has_value()) << done.error().text();

  std::uint64_t total = 0;
  std::size_t objects = 0;
  for (const auto& asset : v1.files) total += asset.size, objects += asset.objects.size();
  EXPECT_EQ(*done, (Progress{"Проверяем установку", total, total, total, 0}));
  EXPECT_EQ(pub.server().bytes_sent(), total);
  EXPECT_EQ(pub.server().requests(), objects);
  for (const auto& seen : pub.server().log()) EXPECT_EQ(seen.header("Range"), "") << seen.path;

  EXPECT_EQ(state(), (State{"1.0.0", std::nullopt, "1.0.0"}));
  expect_verified("1.0.0", v1);
  EXPECT_EQ(fs::file_size(channel / "1.0.0" / "data/empty"), 0u);
  // The game's executable can be run; the other files are plain data; no one may write either.
  EXPECT_EQ(fs::status(channel / "1.0.0" / kGame).permissions(), static_cast<fs::perms>(0555));
  EXPECT_EQ(fs::status(channel / "1.0.0" / "data/big.pak").permissions(), static_cast<fs::perms>(0444));
  EXPECT_EQ(fs::status(channel / "1.0.0" / "data/empty").permissions(), static_cast<fs::perms>(0444));
  EXPECT_FALSE(fs::exists(channel / ".1.0.0.partial"));
  EXPECT_EQ(test::read_file(channel / "staging.sha256"), digest(v1.write()));

  // Reports: the start, one per downloaded chunk and one before each request, the final check.
  ASSERT_FALSE(recorder.seen.empty());
  EXPECT_EQ(recorder.seen.front(), (Progress{"Подготовка", 0, total, 0, 0}));
  std::size_t chunks = 0, loading = 0;
  for (const auto& asset : v1.files) chunks += asset.chunks.size();
  for (const auto& p : recorder.seen) loading += p.phase == "Загружаем" ? 1 : 0;
  EXPECT_EQ(loading, objects + chunks);
  for (std::size_t i = 1; i < recorder.seen.size(); ++i) {
    EXPECT_GE(recorder.seen[i].done, recorder.seen[i - 1].done);
    EXPECT_EQ(recorder.seen[i].done, recorder.seen[i].downloaded);
  }
  ASSERT_GE(recorder.seen.size(), 2u);
  EXPECT_EQ(recorder.seen.end()[-2].phase, "Проверяем установку");
  EXPECT_EQ(recorder.seen.end()[-1], *done);
  // The final check counts its own bytes, from none to all, and only while it runs.
  std::vector<std::uint64_t> verified;
  for (const auto& p : recorder.seen) {
    if (!p.verified) continue;
    verified.push_back(*p.verified);
    EXPECT_EQ(p.phase, "Проверяем установку");
  }
  ASSERT_GE(verified.size(), 2u);
  EXPECT_EQ(verified.front(), 0u);
  EXPECT_EQ(verified.back(), total);
  EXPECT_TRUE(std::is_sorted(verified.begin(), verified.end()));
  EXPECT_EQ(done->verified, std::nullopt);
}

TEST_F(InstallTest, UpdateFetchesOnlyMissingRunsAndRetiresTheOldPrevious) {
  Release v1 = pub.publish("1.0.0", game_v1());
  run_ok(v1);
  Release v2 = pub.publish("1.1.0", game_v2());
  pub.server().reset();

  Progress done = run_ok(v2, channel / "1.0.0");
  test::Missing expected = test::missing(v2, {&v1});
  EXPECT_GT(expected.bytes, 0u);
  EXPECT_LT(expected.bytes, done.total / 5);
  EXPECT_EQ(done.downloaded, expected.bytes);
  EXPECT_EQ(pub.server().bytes_sent(), expected.bytes);
  EXPECT_EQ(pub.server().requests(), expected.requests);
  EXPECT_EQ(done.reused + done.downloaded, done.total);
  EXPECT_EQ(state(), (State{"1.1.0", "1.0.0", "1.1.0"}));
  expect_verified("1.1.0", v2);

  // The third install retires the folder of the old previous, with its document.
  Files v3_files = game_v2();
  v3_files["readme.txt"] = "Воскелин 3\n";
  Release v3 = pub.publish("1.2.0", v3_files);
  run_ok(v3, channel / "1.1.0");
  EXPECT_EQ(state(), (State{"1.2.0", "1.1.0", "1.2.0"}));
  EXPECT_FALSE(fs::exists(channel / "1.0.0"));
  EXPECT_FALSE(fs::exists(channel / "1.0.0.json"));
  expect_verified("1.1.0", v2);
  expect_verified("1.2.0", v3);
}

// A repair keeps the build before it as `previous` and removes the damaged copy once the new one
// is in; a repair of a build that checks out changes nothing and says so.
TEST_F(InstallTest, RepairRebuildsFromGoodChunksUnderANewNameAndKeepsThePrevious) {
  Files older = game_v1();
  older["readme.txt"] = "Воскелин 0.9\n";
  Release v0 = pub.publish("0.9.0", older);
  run_ok(v0);
  Release v1 = pub.publish("1.0.0", game_v1());
  run_ok(v1, channel / "0.9.0");
  // Damage the copy: one flipped byte, a truncated file, a deleted one, a folder where a file was.
  fs::path copy = channel / "1.0.0";
  std::string big = test::read_file(copy / "data/big.pak");
  big[5 * MiB] ^= 1;
  fs::remove(copy / "data/big.pak");
  test::write_file(copy / "data/big.pak", big);
  // Replaced rather than written into: the files that did not change are shared with 0.9.0.
  std::string program = test::read_file(copy / kGame).substr(0, MiB);
  fs::remove(copy / kGame);
  test::write_file(copy / kGame, program);
  fs::remove(copy / "data/mid.bin");
  fs::remove(copy / "readme.txt");
  fs::create_directory(copy / "readme.txt");
  pub.server().reset();

  Progress done = run_ok(v1, copy);
  EXPECT_GT(done.reused, done.total / 2);
  EXPECT_EQ(done.reused + done.downloaded, done.total);
  State first = state();
  ASSERT_TRUE(first.current);
  EXPECT_TRUE(std::regex_match(*first.current, std::regex("1\\.0\\.0-repair-[A-Za-z0-9]{6}"))) << *first.current;
  EXPECT_EQ(first.previous, "0.9.0");
  EXPECT_EQ(first.newest, "1.0.0");
  expect_verified(*first.current, v1);
  expect_verified("0.9.0", v0);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(channel / "1.0.0.json"));

  // Nothing to mend: nothing staged, nothing downloaded, nothing changed.
  const auto entries = test::entries(channel);
  const std::string marker = test::read_file(channel / "staging.sha256");
  pub.server().reset();
  Recorder recorder;
  auto again = install(channel, channel / *first.current, feed, v1, recorder.reporter(), others, space, ways);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_TRUE(again->intact);
  EXPECT_EQ(again->last.downloaded, 0u);
  EXPECT_EQ(again->last.done, again->last.total);
  EXPECT_EQ(state(), first);
  EXPECT_EQ(test::entries(channel), entries);
  EXPECT_EQ(test::read_file(channel / "staging.sha256"), marker);
  EXPECT_EQ(pub.server().requests(), 0u);
}

// The downloads of many small files run ahead of the staging, side by side: while the first
// file's request is held, the requests of all the others arrive; each file is still one request.
TEST_F(InstallTest, ManySmallFilesAreRequestedSideBySideAheadOfTheStaging) {
  Files files{{kGame, noise(1, 1000)}};
  for (int i = 0; i < 40; ++i) files[fmt::format("data/{:02}", i)] = noise(10 + i, 2000 + i);
  Release release = pub.publish("1.0.0", files);
  ASSERT_EQ(release.files[0].path, "data/00");
  pub.server().fault({.kind = test::Fault::stall, .path_contains = release.files[0].objects[0].hash.str()});
  Recorder recorder;
  Result<Progress> done = fail("not run");
  std::thread installing([&] { done = run(release, std::nullopt, recorder); });
  wait_for_requests(pub.server(), files.size());
  EXPECT_EQ(pub.server().requests(), files.size()) << "every file asked for while the first one waits";
  pub.server().clear_fault();
  installing.join();
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(pub.server().requests(), files.size());
  expect_verified("1.0.0", release);
}

// The next range is asked for while a large one is still arriving, once what is left of it is
// small enough: the link does not idle for a round trip between two large objects.
TEST_F(InstallTest, TheNextRangeIsAskedForBeforeALargeOneHasArrived) {
  Release release{"linux", "stable", "1.0.0", "t", "n",
                  {pub.asset(kGame, {noise(1, 1000)}, {1}), pub.asset("data/a", mebibytes(300, 12), {12}),
                   pub.asset("data/b", mebibytes(400, 4), {4})}};
  pub.serve(release);
  // The large object stops with 6 of its 12 MiB sent until the fault is cleared.
  pub.server().fault({.kind = test::Fault::stall, .at = 6 * MiB,
                      .path_contains = release.files[1].objects[0].hash.str()});
  Recorder recorder;
  Result<Progress> done = fail("not run");
  std::thread installing([&] { done = run(release, std::nullopt, recorder); });
  wait_for_requests(pub.server(), 3);
  EXPECT_EQ(pub.server().requests(), 3u) << "the next object asked for while the large one waits";
  pub.server().clear_fault();
  installing.join();
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(done->downloaded, 16 * MiB + 1000);
  expect_verified("1.0.0", release);
}

// A range that does not fit at the end of the ring starts again at its beginning once the ring
// is empty, however far the last range reached: an object of the largest size after one of 16 MiB.
TEST_F(InstallTest, TheLargestObjectAfterALargeOneIsFetchedOnceTheRingIsEmpty) {
  Release release{"linux", "stable", "1.0.0", "t", "n",
                  {pub.asset(kGame, {noise(1, 1000)}, {1}), pub.asset("data/a", mebibytes(100, 16), {16}),
                   pub.asset("data/b", mebibytes(200, 17), {17})}};
  pub.serve(release);
  Progress done = run_ok(release);
  EXPECT_EQ(done.downloaded, 33 * MiB + 1000);
  expect_verified("1.0.0", release);
}

// A file that a later one of the release needs as a folder is gone once that one is staged,
// however early it was read back behind the writer: the install fails instead of switching in a
// build without it.
TEST_F(InstallTest, AFileThatALaterOneReplacesWithAFolderFailsTheInstall) {
  Release release{"linux", "stable", "1.0.0", "t", "n",
                  {pub.asset(kGame, {noise(1, 1000)}, {1}), pub.asset("d", {noise(2, 3000)}, {1}),
                   pub.asset("m", {noise(3, 5000)}, {1}), pub.asset("d/x", {noise(4, 2000)}, {1})}};
  pub.serve(release);
  // While "m" is held back, "d" has long been read back before "d/x" takes its place.
  pub.server().fault({.kind = test::Fault::stall, .stall_for = std::chrono::milliseconds(300),
                      .path_contains = release.files[2].objects[0].hash.str()});
  Recorder recorder;
  auto done = run(release, std::nullopt, recorder);
  EXPECT_FALSE(done.has_value()) << "switched in without d";
  EXPECT_EQ(state().current, std::nullopt);
}

TEST_F(InstallTest, OneRangedRequestPerMissingRunInsideAnObject) {
  std::string a = noise(11, 40'000), b = noise(12, 30'000), c = noise(13, 50'000);
  Release release{"linux", "stable", "2.0.0", "t", "n",
                  {pub.asset(kGame, {noise(14, 1000)}, {1}), pub.asset("data/three", {a, b, c}, {3}),
                   pub.asset("data/whole", {a, c}, {2})}};
  pub.serve(release);
  // The installed copy holds the middle chunk of the three (a file under the chunker's minimum
  // is one chunk) and nothing usable for the others.
  fs::path game = dir / "old";
  test::write_file(game / "data/three", b);
  test::write_file(game / "data/whole", b);

  Progress done = run_ok(release, game);
  EXPECT_EQ(done.reused, b.size());
  auto log = pub.server().log();
  std::vector<std::string> ranges;
  for (const auto& seen : log) {
    if (seen.path.find("/objects/") != std::string::npos) ranges.push_back(seen.header("Range"));
  }
  // The requests run side by side, so they arrive in any order.
  EXPECT_THAT(ranges, ::testing::UnorderedElementsAre("", "bytes=0-39999", "bytes=70000-119999", ""));
  expect_verified("2.0.0", release);
}

// Once the server has answered a range with the whole object, the ranges of one object are
// asked for together as the whole object; what lies between them is read past and counted as
// wasted, never as downloaded.
TEST_F(InstallTest, AServerThatIgnoresRangesIsAskedOnceForTheRangesOfAnObject) {
  std::string a = noise(11, 40'000), b = noise(12, 30'000), c = noise(13, 50'000);
  Release release{"linux", "stable", "2.0.0", "t", "n",
                  {pub.asset(kGame, {noise(14, 1000)}, {1}), pub.asset("data/three", {a, b, c}, {3})}};
  pub.serve(release);
  fs::path game = dir / "old";
  test::write_file(game / "data/three", b);
  pub.server().fault({.kind = test::Fault::ignore_range, .path_contains = "/objects/"});
  // The feed has seen the server answer a range with a whole object.
  auto first = feed.fetch(release.files[0].objects[0], 1, 2);
  ASSERT_TRUE(first) << first.error().text();
  first->reset();
  pub.server().reset();

  Progress done = run_ok(release, game);
  EXPECT_EQ(done.reused, b.size());
  EXPECT_EQ(done.downloaded, 1000 + a.size() + c.size());
  EXPECT_EQ(done.wasted, b.size());
  std::vector<std::string> ranges;
  for (const auto& seen : pub.server().log()) ranges.push_back(seen.header("Range"));
  EXPECT_THAT(ranges, ::testing::ElementsAre("", ""));
  expect_verified("2.0.0", release);
}

// A server that answers two requests at once and refuses the others at once: while two are held
// up, the others wait for them instead of using up their retries, and one install finishes.
TEST_F(InstallTest, OneInstallFinishesAgainstAServerThatAnswersTwoRequestsAtOnce) {
  Files files{{kGame, noise(1, 1000)}};
  for (int i = 0; i < 40; ++i) files[fmt::format("data/{:02}", i)] = noise(10 + i, 20'000 + i);
  Release release = pub.publish("1.0.0", files);
  pub.server().reset();
  pub.server().refuse_above(2, 503, "0");
  pub.server().fault({.kind = test::Fault::stall, .path_contains = "/objects/", .times = 2});
  Recorder recorder;
  Result<Progress> result = fail("not run");
  std::thread installing([&] { result = run(release, std::nullopt, recorder); });
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       pub.server().refused() == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(pub.server().refused(), 0u);
  pub.server().clear_fault();
  installing.join();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  Progress done = *result;
  EXPECT_EQ(done.downloaded, done.total);
  EXPECT_EQ(done.wasted, 0u);
  EXPECT_LE(pub.server().most_at_once(), 2u);
  expect_verified("1.0.0", release);
}

TEST_F(InstallTest, PauseKeepsTheVerifiedPrefixForTheNextInstall) {
  Release v1 = pub.publish("1.0.0", game_v1());
  Recorder first;
  std::uint64_t stop_at = 0;
  first.hook = [&](const Progress& p) -> Result<void> {
    // Stop in the middle of big.pak, after some of its chunks were written.
    if (p.downloaded > 6 * MiB && p.phase == "Загружаем") {
      stop_at = p.done;
      return paused();
    }
    return {};
  };
  auto stopped = run(v1, std::nullopt, first);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().text(), "На паузе. Загрузка продолжится с сохранённого блока.");
  EXPECT_EQ(state(), State{});
  EXPECT_TRUE(fs::is_directory(channel / ".1.0.0.partial"));
  pub.server().reset();

  Recorder second;
  auto done = run(v1, std::nullopt, second);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  // The staged prefix is counted in done before anything is downloaded, and not downloaded again.
  std::uint64_t found = 0;
  for (const auto& p : second.seen) {
    if (p.downloaded == 0) found = std::max(found, p.done);
  }
  EXPECT_EQ(found, stop_at);
  EXPECT_EQ(done->downloaded, done->total - stop_at);
  EXPECT_EQ(done->reused, 0u);
  EXPECT_EQ(pub.server().bytes_sent(), done->downloaded);
  // The first record of the resumed file still wears the label of that moment.
  EXPECT_EQ(second.seen[1].phase, "Подготовка");
  expect_verified("1.0.0", v1);
}

// Before anything is staged, the bytes still to be written (the release less what a paused
// attempt staged, plus its document) are compared with the free space of the channel folder.
TEST_F(InstallTest, TooLittleFreeSpaceFailsBeforeAnythingIsStaged) {
  Release v1 = pub.publish("1.0.0", game_v1());
  // Each file in whole blocks and a block for its entry, a block for each folder (the build's own
  // and "data"), the stored document in whole blocks, a block each for the marker and the state
  // file and the temporary file of a save.
  const std::uint64_t block = block_size(dir.path());
  auto rounded = [&](std::uint64_t bytes) { return (bytes + block - 1) / block * block; };
  std::uint64_t total = 0, needed = rounded(v1.write().size()) + 5 * block;
  for (const auto& asset : v1.files) total += asset.size, needed += rounded(asset.size) + block;
  std::uint64_t available = 0;
  space = [&](const fs::path& folder) -> Result<std::uint64_t> {
    EXPECT_EQ(folder, channel);
    return available;
  };
  struct Case {
    const char* name;
    std::uint64_t available;
    const char* error;
  } cases[] = {
      {"nothing free", 0, "Недостаточно места на диске: нужно 12.7 МиБ, свободно 0.0 МиБ"},
      {"just under a twentieth", 52'428, "Недостаточно места на диске: нужно 12.7 МиБ, свободно 0.0 МиБ"},
      {"a twentieth", 52'429, "Недостаточно места на диске: нужно 12.7 МиБ, свободно 0.1 МиБ"},
      {"a quarter, rounded up", 262'144, "Недостаточно места на диске: нужно 12.7 МиБ, свободно 0.3 МиБ"},
      {"one byte short", needed - 1, "Недостаточно места на диске: нужно 12.7 МиБ, свободно 12.7 МиБ"},
  };
  for (const Case& c : cases) {
    available = c.available;
    Recorder recorder;
    auto done = run(v1, std::nullopt, recorder);
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error().text(), c.error) << c.name;
    EXPECT_EQ(test::entries(channel), std::vector<std::string>{"update.lock"}) << c.name;
  }
  EXPECT_EQ(pub.server().requests(), 0u);

  // A paused attempt keeps its verified prefix: only the rest must fit.
  available = needed;
  Recorder first;
  std::uint64_t stop_at = 0;
  first.hook = [&](const Progress& p) -> Result<void> {
    if (p.downloaded <= 6 * MiB || p.phase != "Загружаем") return {};
    stop_at = p.done;
    return paused();
  };
  ASSERT_FALSE(run(v1, std::nullopt, first).has_value());
  const std::string staged = test::read_file(channel / ".1.0.0.partial" / "data/big.pak");
  pub.server().reset();
  available = needed - rounded(stop_at) - 1;
  Recorder short_by_one;
  auto refused = run(v1, std::nullopt, short_by_one);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().text(), HasSubstr("Недостаточно места на диске: нужно "));
  EXPECT_EQ(test::read_file(channel / ".1.0.0.partial" / "data/big.pak"), staged);
  EXPECT_EQ(pub.server().requests(), 0u);

  available = needed - rounded(stop_at);
  Recorder second;
  auto done = run(v1, std::nullopt, second);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(done->downloaded, total - stop_at);
  expect_verified("1.0.0", v1);
}

// The files that an installed copy may hold are first counted as they will be staged if it
// does; when one of them turns out not to, the count is made again against the free space found
// before anything was staged, which the staging folder and the marker made since took their part
// of. A disk with just what the install needs free, and the copy beside the launcher (no
// document: every file of the release's size may be it) with a file changed by hand.
TEST_F(InstallTest, AFileThatTurnsOutChangedIsCountedAgainstTheSpaceFoundBeforeStaging) {
  Files files = game_v1();
  Release v1 = pub.publish("1.0.0", files);
  files["readme.txt"][0] ^= 1;
  const fs::path beside = dir / "beside";
  for (const auto& [path, bytes] : files) test::write_file(beside / path, bytes);
  const std::uint64_t block = block_size(dir.path());
  auto rounded = [&](std::uint64_t bytes) { return (bytes + block - 1) / block * block; };
  std::uint64_t needed = rounded(v1.write().size()) + 5 * block;
  for (const auto& asset : v1.files) needed += rounded(asset.size) + block;
  auto used = [&] {
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(channel)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) == 0) bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    return bytes;
  };
  std::optional<std::uint64_t> at_first;
  space = [&](const fs::path&) -> Result<std::uint64_t> {
    if (!at_first) at_first = used();
    return needed - std::min(needed, used() - *at_first);
  };
  run_ok(v1, beside);
  expect_verified("1.0.0", v1);

  // Counted first as linked to the build in use, the file changed there needs its blocks too.
  fs::permissions(channel / "1.0.0" / "readme.txt", fs::perms::owner_write, fs::perm_options::add);
  test::write_file(channel / "1.0.0" / "readme.txt", files["readme.txt"]);
  Release v2 = pub.publish("1.0.1", game_v1());
  needed = rounded(v2.write().size()) + 5 * block + v2.files.size() * block;
  at_first.reset();
  Recorder recorder;
  auto refused = run(v2, channel / "1.0.0", recorder);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().text(), HasSubstr("Недостаточно места на диске: нужно "));
  EXPECT_TRUE(fs::is_directory(channel / ".1.0.1.partial")) << "the first count let it through";
  EXPECT_EQ(state().current, "1.0.0");
}

// Entries of a kept staging folder replaced by something else between two attempts: the files
// outside that they lead to keep their bytes and modes, and the build holds only regular files.
TEST_F(InstallTest, PlantedEntriesInTheStagingFolderAreDamageNotWrittenThrough) {
  Release v1 = pub.publish("1.0.0", game_v1());
  const fs::path staging = channel / ".1.0.0.partial";
  const fs::path user = dir / "user";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"staged file linked to a user's file",
       [&] {
         fs::remove(staging / "data/big.pak");
         fs::create_symlink(user / "private", staging / "data/big.pak");
       }},
      {"executable linked to a user's file",
       [&] {
         fs::remove(staging / kGame);
         fs::create_symlink(user / "private", staging / kGame);
       }},
      {"staged folder linked to a user's folder",
       [&] {
         fs::remove_all(staging / "data");
         fs::create_directory_symlink(user, staging / "data");
       }},
      {"staging folder linked to a user's folder",
       [&] {
         fs::remove_all(staging);
         fs::create_directory_symlink(user, staging);
       }},
      {"named pipe", [&] {
         fs::remove(staging / "data/big.pak");
         ASSERT_EQ(::mkfifo((staging / "data/big.pak").c_str(), 0644), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(channel);
    fs::remove_all(user);
    test::write_file(user / "private", "the user's own bytes");
    fs::permissions(user / "private", fs::perms::owner_read | fs::perms::owner_write);
    Recorder first;
    first.hook = [](const Progress& p) -> Result<void> {
      if (p.downloaded > 6 * MiB) return paused();
      return {};
    };
    ASSERT_FALSE(run(v1, std::nullopt, first).has_value());
    c.plant();

    run_ok(v1);
    EXPECT_EQ(test::entries(user), std::vector<std::string>{"private"});
    EXPECT_TRUE(test::read_file(user / "private") == "the user's own bytes");
    EXPECT_EQ(fs::status(user / "private").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(state().current, "1.0.0");
    expect_verified("1.0.0", v1);
    auto walked = os::walk(channel / "1.0.0", [](const os::WalkEntry& e) -> Result<void> {
      EXPECT_NE(e.kind, os::WalkEntry::Kind::link) << e.relative;
      return {};
    });
    EXPECT_TRUE(walked.has_value());
  }
}

// A full disk (here: a limit on the size of files) while staging: the error is the system's,
// the state is untouched, no temporary file stays, and the next attempt keeps what was staged.
TEST_F(InstallTest, FullDiskWhileStagingKeepsTheVerifiedPrefix) {
  Release v1 = pub.publish("1.0.0", game_v1());
  Recorder first;
  Result<Progress> stopped = fail("not run");
  {
    test::SizeLimit limited(5 * MiB);
    stopped = run(v1, std::nullopt, first);
  }
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().text(),
            "write " + (channel / ".1.0.0.partial" / "data" / "big.pak").string() + ": File too large");
  EXPECT_EQ(state(), State{});
  EXPECT_TRUE(temporaries(channel).empty());
  ASSERT_FALSE(first.seen.empty());
  const std::uint64_t staged = first.seen.back().done;
  EXPECT_GT(staged, 0u);
  pub.server().reset();

  Recorder second;
  auto done = run(v1, std::nullopt, second);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  std::uint64_t found = 0;
  for (const auto& p : second.seen) {
    if (p.downloaded == 0) found = std::max(found, p.done);
  }
  EXPECT_EQ(found, staged);
  EXPECT_EQ(done->downloaded, done->total - staged);
  expect_verified("1.0.0", v1);
}

// The files written whole fail to be written: before staging (the marker) and after the build
// was renamed (its release document). The state stays, no temporary file stays, and the next
// attempt installs.
TEST_F(InstallTest, FailedSavesLeaveTheStateAndNoTemporaryFile) {
  Release v1 = pub.publish("1.0.0", game_v1());
  struct Case {
    const char* name;
    const char* limit_from;  // the phase from which files are limited to 10 bytes
    const char* current;     // the version folder the next attempt installs into
  } cases[] = {
      {"marker", "Подготовка", "1\\.0\\.0"},
      {"release document", "Проверяем установку", "1\\.0\\.0-repair-[A-Za-z0-9]{6}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(channel);
    std::unique_ptr<test::SizeLimit> limited;
    Recorder first;
    first.hook = [&](const Progress& p) -> Result<void> {
      if (!limited && p.phase == c.limit_from) limited = std::make_unique<test::SizeLimit>(10);
      return {};
    };
    auto failed = run(v1, std::nullopt, first);
    limited.reset();
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().text().starts_with("write " + (channel / ".tmp").string())) << failed.error().text();
    EXPECT_TRUE(failed.error().text().ends_with(": File too large")) << failed.error().text();
    EXPECT_EQ(state(), State{});
    EXPECT_TRUE(temporaries(channel).empty());

    run_ok(v1);
    State s = state();
    ASSERT_TRUE(s.current);
    EXPECT_TRUE(std::regex_match(*s.current, std::regex(c.current))) << *s.current;
    expect_verified(*s.current, v1);
  }
}

// A repair whose release document cannot be stored after the rename leaves the state as it was
// (the damaged copy current, the previous build kept); the next repair takes the renamed copy's
// files and ends with the repaired copy and the previous build alone.
TEST_F(InstallTest, ARepairThatFailsAfterTheRenameIsFinishedByTheNext) {
  Files older = game_v1();
  older["readme.txt"] = "Воскелин 0.9\n";
  Release v0 = pub.publish("0.9.0", older);
  run_ok(v0);
  Release v1 = pub.publish("1.0.0", game_v1());
  run_ok(v1, channel / "0.9.0");
  std::string big = test::read_file(channel / "1.0.0/data/big.pak");
  big[MiB] ^= 1;
  fs::remove(channel / "1.0.0/data/big.pak");
  test::write_file(channel / "1.0.0/data/big.pak", big);
  const State before = state();

  std::unique_ptr<test::SizeLimit> limited;
  Recorder first;
  first.hook = [&](const Progress& p) -> Result<void> {
    if (!limited && p.phase == "Проверяем установку") limited = std::make_unique<test::SizeLimit>(10);
    return {};
  };
  auto failed = run(v1, channel / "1.0.0", first);
  limited.reset();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().ends_with(": File too large")) << failed.error().text();
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(temporaries(channel).empty());

  pub.server().reset();
  Progress done = run_ok(v1, channel / "1.0.0");
  EXPECT_EQ(done.downloaded, 0u) << "the renamed copy lends every file";
  State s = state();
  ASSERT_TRUE(s.current);
  EXPECT_EQ(s.previous, "0.9.0");
  expect_verified(*s.current, v1);
  expect_verified("0.9.0", v0);
  EXPECT_EQ(test::entries(channel),
            (std::vector<std::string>{"0.9.0", "0.9.0.checked", "0.9.0.json", *s.current, *s.current + ".checked",
                                      *s.current + ".json", "staging.sha256", "state.json", "update.lock"}));
}

// A pause while the next chunk is still on its way ends the install at once: the download in
// flight is dropped, not waited for until the stall limit (30 s) gives up on it.
TEST_F(InstallTest, PauseWhileTheNextChunkStallsEndsAtOnce) {
  Release v1 = pub.publish("1.0.0", game_v1());
  std::uint64_t before = 0;
  const Asset* big = nullptr;
  for (const auto& asset : v1.files) {
    if (asset.path == "data/big.pak") {
      big = &asset;
      break;
    }
    before += asset.size;
  }
  ASSERT_TRUE(big != nullptr && big->chunks.size() > 5 && big->objects.size() == 1);
  std::uint64_t four = 0;
  for (std::size_t i = 0; i < 4; ++i) four += big->chunks[i].size;
  // The server stalls inside the fifth chunk for as long as it runs; the pause comes with the
  // report of the fourth.
  pub.server().fault({.kind = test::Fault::stall, .at = four + 1000, .path_contains = big->objects[0].hash.str()});
  Recorder first;
  first.hook = [&](const Progress& p) -> Result<void> {
    if (p.phase == "Загружаем" && p.done == before + four) return paused();
    return {};
  };
  auto started = std::chrono::steady_clock::now();
  auto stopped = run(v1, std::nullopt, first);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().text(), "На паузе. Загрузка продолжится с сохранённого блока.");
  EXPECT_LT(waited, std::chrono::seconds(15));
  pub.server().clear_fault();

  Recorder second;
  auto done = run(v1, std::nullopt, second);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(done->downloaded, done->total - before - four);
  expect_verified("1.0.0", v1);
}

TEST_F(InstallTest, StagedCompleteBuildIsVerifiedCutAndRenamed) {
  Release v1 = pub.publish("1.0.0", game_v1());
  Recorder first;
  first.hook = [](const Progress& p) -> Result<void> {
    if (p.phase == "Проверяем установку") return paused();
    return {};
  };
  ASSERT_FALSE(run(v1, std::nullopt, first).has_value());
  // Extra bytes after the last chunk of a staged file, and an empty file that grew.
  fs::path staging = channel / ".1.0.0.partial";
  std::string big = test::read_file(staging / "data/big.pak");
  test::write_file(staging / "data/big.pak", big + "trailing bytes");
  test::write_file(staging / "data/empty", "x");
  pub.server().reset();

  Progress done = run_ok(v1);
  EXPECT_EQ(done.downloaded, 0u);
  EXPECT_EQ(pub.server().requests(), 0u);
  EXPECT_EQ(state().current, "1.0.0");
  expect_verified("1.0.0", v1);
}

TEST_F(InstallTest, NewBuildUnderTheSameVersionRestartsStaging) {
  Release first_build = pub.publish("1.0.0", game_v1());
  Recorder first;
  first.hook = [](const Progress& p) -> Result<void> {
    if (p.downloaded > 8 * MiB) return paused();
    return {};
  };
  ASSERT_FALSE(run(first_build, std::nullopt, first).has_value());

  Files files = game_v1();
  files["readme.txt"] = "Воскелин, вторая сборка\n";
  Release second_build = pub.publish("1.0.0", files);
  Recorder second;
  auto done = run(second_build, std::nullopt, second);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  for (const auto& p : second.seen) {
    if (p.downloaded == 0) {
      EXPECT_EQ(p.done, 0u) << p.phase;
    }
  }
  EXPECT_EQ(done->downloaded, done->total);
  expect_verified("1.0.0", second_build);
  EXPECT_EQ(test::read_file(channel / "staging.sha256"), digest(second_build.write()));
}

// A paused install of another version can never be resumed once the marker names this one, but
// what it staged lends its chunks to the install of the newer release, and goes once that one is
// in. A link of such a name goes as a link before the free space is asked for.
TEST_F(InstallTest, StagingFoldersOfOtherVersionsLendTheirChunksAndGo) {
  Release v1 = pub.publish("1.0.1", game_v1());
  Release v2 = pub.publish("1.0.2", game_v2());
  std::uint64_t v1_total = 0, v2_total = 0;
  for (const Asset& asset : v1.files) v1_total += asset.size;
  for (const Asset& asset : v2.files) v2_total += asset.size;
  const std::uint64_t v2_new = test::missing(v2, {&v1}).bytes;
  struct Case {
    const char* name;
    const char* pause_at;  // the phase at which the install of 1.0.1 is paused; else after 4 MiB
  } cases[] = {{"paused mid-download", nullptr}, {"paused once staged", "Проверяем установку"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(channel);
    pub.serve(v1);
    Recorder first;
    first.hook = [&](const Progress& p) -> Result<void> {
      if (c.pause_at ? p.phase == c.pause_at : p.downloaded > 4 * MiB) return paused();
      return {};
    };
    auto stopped = run(v1, std::nullopt, first);
    ASSERT_FALSE(stopped.has_value());
    ASSERT_EQ(stopped.error().text(), "На паузе. Загрузка продолжится с сохранённого блока.");
    ASSERT_FALSE(first.seen.empty());
    const std::uint64_t staged = first.seen.back().done;
    ASSERT_TRUE(fs::is_directory(channel / ".1.0.1.partial"));
    fs::remove_all(dir / "outside");
    test::write_file(dir / "outside" / "kept", "kept");
    fs::create_directory_symlink(dir / "outside", channel / ".0.9.0.partial");
    test::write_file(channel / "1.0.0.partial" / "kept", "not a staging folder");

    pub.serve(v2);
    pub.server().reset();
    std::vector<std::string> seen;
    space = [&](const fs::path& folder) {
      seen = test::entries(channel);
      return os::available_space(folder);
    };
    Progress done = run_ok(v2);
    space = os::available_space;
    EXPECT_THAT(seen, ::testing::Contains(".1.0.1.partial"));
    EXPECT_THAT(seen, ::testing::Not(::testing::Contains(".0.9.0.partial")));
    EXPECT_THAT(test::entries(channel), ::testing::IsSupersetOf({"1.0.0.partial", "1.0.2"}));
    EXPECT_FALSE(fs::exists(channel / ".1.0.1.partial"));
    EXPECT_EQ(test::read_file(dir / "outside" / "kept"), "kept");
    expect_verified("1.0.2", v2);
    // What 1.0.2 shares with 1.0.1 came from the staged files, but for what was not staged yet
    // (without them: all of 1.0.2).
    EXPECT_EQ(done.downloaded, pub.server().bytes_sent());
    EXPECT_LE(done.downloaded, v2_new + (v1_total - staged)) << staged << " staged";
    ASSERT_LT(v2_new + (v1_total - staged), v2_total);
    if (c.pause_at) {
      EXPECT_EQ(done.downloaded, v2_new);
    }
  }
}

TEST_F(InstallTest, OlderThanNewestIsRefusedBeforeAnythingIsStaged) {
  Release v2 = pub.publish("1.10.0", game_v2());
  run_ok(v2);
  Release v1 = pub.publish("1.9.7", game_v1());
  std::string marker = test::read_file(channel / "staging.sha256");
  struct Case {
    const char* name;
    State state;
  };
  for (const Case& c : {Case{"newest installed", State{"1.10.0", std::nullopt, "1.10.0"}},
                        Case{"after a rollback", State{"1.0.0", "1.10.0", "1.10.0"}}}) {
    ASSERT_TRUE(c.state.commit(channel).has_value());
    Recorder recorder;
    auto refused = run(v1, std::nullopt, recorder);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().text(), "Устаревший выпуск: на сервере 1.9.7, установлена 1.10.0") << c.name;
    EXPECT_TRUE(recorder.seen.empty()) << c.name;
    EXPECT_FALSE(fs::exists(channel / ".1.9.7.partial")) << c.name;
    EXPECT_EQ(test::read_file(channel / "staging.sha256"), marker) << c.name;
    EXPECT_EQ(state(), c.state) << c.name;
  }
}

// The copy in use is indexed from its stored release document when it has one: a chunk that does
// not check out when copied makes the file read through, and only what it lacks is downloaded.
// Without the document the file is read to index it, and a change after that fails the install;
// the next attempt indexes it again.
TEST_F(InstallTest, InstalledFileChangedAfterIndexingIsReadAgainOrFails) {
  for (bool documented : {true, false}) {
    const char* name = documented ? "indexed from its document" : "indexed by reading it";
    fs::remove_all(channel);
    Release v1 = pub.publish("1.0.0", game_v1());
    run_ok(v1);
    if (!documented) fs::remove(channel / "1.0.0.json");
    // The new build differs at the start of big.pak, so its first request comes after indexing
    // and before the copies of the chunks behind it.
    Files files = game_v1();
    files["data/big.pak"][10] ^= 1;
    Release v2 = pub.publish("1.1.0", files);
    const test::Missing expected = test::missing(v2, {&v1});
    fs::path old = channel / "1.0.0" / "data/big.pak";
    Recorder first;
    bool changed = false;
    first.hook = [&](const Progress& p) -> Result<void> {
      if (!changed && p.phase == "Загружаем") {
        changed = true;
        std::string bytes = test::read_file(old);
        for (std::size_t at = 4 * MiB; at < bytes.size(); at += 100'000) bytes[at] ^= 0x55;
        test::write_file(old, bytes);
      }
      return {};
    };
    pub.server().reset();
    auto done = run(v2, channel / "1.0.0", first);
    ASSERT_TRUE(changed) << name;
    if (documented) {
      ASSERT_TRUE(done.has_value()) << name << ": " << done.error().text();
      EXPECT_GT(done->downloaded, expected.bytes) << name;
      EXPECT_GT(done->reused, 0u) << name;
      EXPECT_EQ(done->reused + done->downloaded, done->total) << name;
      EXPECT_EQ(pub.server().bytes_sent(), done->downloaded) << name;
      EXPECT_EQ(state().current, "1.1.0") << name;
      expect_verified("1.1.0", v2);
      continue;
    }
    ASSERT_FALSE(done.has_value()) << name;
    EXPECT_EQ(done.error().text(), "Исходный файл изменился") << name;
    EXPECT_EQ(state().current, "1.0.0") << name;

    run_ok(v2, channel / "1.0.0");
    EXPECT_EQ(state().current, "1.1.0") << name;
    expect_verified("1.1.0", v2);
  }
}

TEST_F(InstallTest, ALenderThatChangesMeanwhileTurnsIntoDownloads) {
  const fs::path stable = channel;
  const fs::path beta = dir / "games" / "beta";
  Release v1 = pub.publish("1.0.0", game_v1());
  channel = beta;
  run_ok(v1);
  channel = stable;
  others = {beta};
  Files files = game_v1();
  files["data/big.pak"][10] ^= 1;
  Release v2 = pub.publish("1.1.0", files);
  const test::Missing expected = test::missing(v2, {&v1});
  const fs::path lent = beta / "1.0.0" / "data/big.pak";
  const std::string original = test::read_file(lent);

  enum class Meanwhile { nothing, rewritten, removed };
  const std::pair<Meanwhile, const char*> cases[] = {
      {Meanwhile::nothing, "unchanged"}, {Meanwhile::rewritten, "rewritten while copying"}, {Meanwhile::removed, "removed"}};
  for (const auto& [meanwhile, name] : cases) {
    fs::remove_all(stable);
    test::write_file(lent, original);
    pub.server().reset();
    Recorder recorder;
    bool changed = false;
    recorder.hook = [&](const Progress& p) -> Result<void> {
      if (changed) return {};
      if (meanwhile == Meanwhile::rewritten && p.phase == "Собираем игру") {
        std::string bytes = original;
        for (std::size_t at = 4 * MiB; at < bytes.size(); at += 100'000) bytes[at] ^= 0x55;
        test::write_file(lent, bytes);
        changed = true;
      } else if (meanwhile == Meanwhile::removed) {
        fs::rename(lent, dir / "aside");
        changed = true;
      }
      return {};
    };
    auto done = run(v2, std::nullopt, recorder);
    if (meanwhile == Meanwhile::removed) fs::rename(dir / "aside", lent);
    ASSERT_TRUE(done.has_value()) << name << ": " << done.error().text();
    EXPECT_EQ(changed, meanwhile != Meanwhile::nothing) << name;
    EXPECT_EQ(done->reused + done->downloaded, done->total) << name;
    EXPECT_EQ(pub.server().bytes_sent(), done->downloaded) << name;
    const std::uint64_t big = 9 * MiB;
    switch (meanwhile) {
      case Meanwhile::nothing:
        EXPECT_EQ(done->downloaded, expected.bytes) << name;
        EXPECT_EQ(pub.server().requests(), expected.requests) << name;
        break;
      case Meanwhile::rewritten:
        EXPECT_GT(done->downloaded, expected.bytes) << name;
        break;
      case Meanwhile::removed:
        EXPECT_GE(done->downloaded, big) << name;
        break;
    }
    expect_verified("1.1.0", v2);
  }
}

TEST_F(InstallTest, BusyChannelIsRefusedUntouched) {
  Release v1 = pub.publish("1.0.0", game_v1());
  auto held = os::lock(channel);
  ASSERT_TRUE(held.has_value());
  Recorder recorder;
  auto refused = run(v1, std::nullopt, recorder);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Лаунчер уже занят");
  EXPECT_FALSE(fs::exists(channel / "staging.sha256"));
  EXPECT_EQ(pub.server().requests(), 0u);
}

// A build that a stopped install left, named by nothing and of no use to the release, is kept to
// lend only while the disk has room for both: when the count does not fit with it, it goes and
// the count is made again.
TEST_F(InstallTest, ALeftBuildGoesWhenTheDiskIsShort) {
  Release left = pub.publish("0.9.0", {{kGame, noise(41, 4 * MiB)}, {"data/left.pak", noise(42, 6 * MiB)}});
  const fs::path scratch = dir / "scratch";
  ASSERT_TRUE(install(scratch, std::nullopt, feed, left, [](const Progress&) -> Result<void> { return {}; }));
  fs::create_directories(channel);
  fs::copy(scratch / "0.9.0", channel / "0.9.0", fs::copy_options::recursive);
  fs::copy_file(scratch / "0.9.0.json", channel / "0.9.0.json");
  auto used = channel_size(channel);
  ASSERT_TRUE(used.has_value());
  const std::uint64_t orphan = *used;

  Release v1 = pub.publish("1.0.0", game_v1());
  std::uint64_t total = 0;
  for (const Asset& asset : v1.files) total += asset.size;
  // Room for the release and its entries, not for the left build beside it.
  const std::uint64_t budget = total + 2 * MiB + orphan / 2;
  ASSERT_GT(orphan, 4 * MiB);
  std::vector<std::uint64_t> asked;
  space = [&](const fs::path&) -> Result<std::uint64_t> {
    auto taken = channel_size(channel);
    if (!taken) return std::unexpected(taken.error());
    asked.push_back(budget - *taken);
    return budget - *taken;
  };
  Progress done = run_ok(v1);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(done.downloaded, total);
  EXPECT_FALSE(fs::exists(channel / "0.9.0"));
  EXPECT_FALSE(fs::exists(channel / "0.9.0.json"));
  EXPECT_EQ(state(), (State{"1.0.0", std::nullopt, "1.0.0"}));
  expect_verified("1.0.0", v1);
}

// A build renamed into place whose state was never committed is named by nothing: it lends every
// file to the next install of its release and goes once that one is in.
TEST_F(InstallTest, RenamedButNotCommittedLendsEverythingAndGoes) {
  Release v1 = pub.publish("1.0.0", game_v1());
  run_ok(v1);
  // As if the process had ended between the rename and the state commit, before the document
  // was stored.
  ASSERT_TRUE(State{}.commit(channel).has_value());
  fs::remove(channel / "1.0.0.json");
  pub.server().reset();
  Progress done = run_ok(v1);
  EXPECT_EQ(done.downloaded, 0u);
  EXPECT_EQ(pub.server().bytes_sent(), 0u);
  State s = state();
  ASSERT_TRUE(s.current);
  EXPECT_THAT(*s.current, HasSubstr("1.0.0-repair-"));
  EXPECT_EQ(s.previous, std::nullopt);
  expect_verified(*s.current, v1);
  EXPECT_FALSE(fs::exists(channel / "1.0.0"));
}

// Faults of the server: each fails the install with its error, leaves the state alone, and the
// next install against a server that behaves finishes.
TEST_F(InstallTest, DownloadFaultsStopCleanlyAndTheNextInstallFinishes) {
  Release v1 = pub.publish("1.0.0", game_v1());
  run_ok(v1);
  Release v2 = pub.publish("1.1.0", game_v2());
  using test::Fault;
  struct Case {
    const char* name;
    Fault fault;
    const char* error;  // expected in the error text; nullptr: the install succeeds
  };
  const Case cases[] = {
      {"truncated", {.kind = Fault::truncate, .path_contains = "/objects/"}, ""},
      {"corrupted", {.kind = Fault::corrupt, .path_contains = "/objects/"}, "Повреждён блок загрузки"},
      {"status 500", {.kind = Fault::status, .code = 500, .path_contains = "/objects/"}, "500"},
      {"range ignored", {.kind = Fault::ignore_range, .path_contains = "/objects/"}, nullptr},
      {"short stall", {.kind = Fault::stall, .stall_for = std::chrono::milliseconds(1500), .path_contains = "/objects/", .times = 1},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(channel);
    run_ok(v1);
    pub.server().fault(c.fault);
    Recorder recorder;
    auto result = run(v2, channel / "1.0.0", recorder);
    pub.server().clear_fault();
    if (c.error == nullptr) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      expect_verified("1.1.0", v2);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().text(), HasSubstr(c.error));
    EXPECT_EQ(state(), (State{"1.0.0", std::nullopt, "1.0.0"}));
    expect_verified("1.0.0", v1);
    run_ok(v2, channel / "1.0.0");
    EXPECT_EQ(state(), (State{"1.1.0", "1.0.0", "1.1.0"}));
    expect_verified("1.1.0", v2);
  }
}

TEST_F(InstallTest, MissingObjectAndInvalidReleaseTouchNothing) {
  Release v1 = pub.publish("1.0.0", game_v1());
  Release bad = v1;
  bad.files[0].chunks.pop_back();
  Recorder recorder;
  auto refused = run(bad, std::nullopt, recorder);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(fs::exists(channel / "staging.sha256"));

  // An object that the server does not have fails with the server's status.
  Release gone = v1;
  fs::remove(pub.publication() / "objects" / gone.files[0].objects[0].hash.str());
  auto failed = run(gone, std::nullopt, recorder);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().text(), HasSubstr("404"));
  EXPECT_EQ(state(), State{});
}

// Bytes this process has passed to write() so far: the staged files, and what the test's server
// sends.
std::uint64_t written_so_far() {
  std::string io = test::read_file("/proc/self/io");
  auto at = io.find("wchar: ");
  EXPECT_NE(at, std::string::npos) << io;
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

ino_t inode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Two versions that differ in the executable only.
Files unchanged_v1() {
  return {{kGame, noise(21, 600'000)}, {"data/big.pak", noise(22, 6 * MiB)}, {"data/notes.txt", "Воскелин\n"},
          {"data/empty", ""}};
}
Files unchanged_v2() {
  Files files = unchanged_v1();
  files[kGame].insert(1000, noise(23, 3000));
  return files;
}

// Writes one byte into data/big.pak of the installed build `folder` as a user could (after
// making it writable); "verify" then finds it.
void change_big_pak_by_hand(const fs::path& folder, const Release& release) {
  const fs::path changed = folder / "data/big.pak";
  fs::permissions(changed, fs::perms::owner_write, fs::perm_options::add);
  {
    std::fstream file(changed, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(3 * MiB);
    file.put('!');
  }
  auto checked = verify(folder, release);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "Повреждён файл data/big.pak");
}

// A file of the new release that an installed build holds exactly is not written again: it is
// linked where the file system and the build allow it, and copied chunk by chunk elsewhere.
TEST_F(InstallTest, UnchangedFilesAreLinkedWhereTheyCanBeAndCopiedElsewhere) {
  Release v1 = pub.publish("1.0.0", unchanged_v1());
  Release v2 = pub.publish("1.1.0", unchanged_v2());
  const std::uint64_t big = 6 * MiB;
  enum class From { build_in_use, other_channel, other_file_system, copy_beside_the_launcher };
  struct Case {
    const char* name;
    os::LinkWays ways;
    From from;
    std::optional<bool> same_file;  // a hard link; nothing when a clone may be made instead
    bool written;                   // the large file's bytes were written again
  } cases[] = {
      {"every way", {}, From::build_in_use, std::nullopt, false},
      {"clone refused: hard link", {.clone = false, .hard_link = true}, From::build_in_use, true, false},
      {"clone and hard link refused: copy", {.clone = false, .hard_link = false}, From::build_in_use, false, true},
      {"never a hard link to another channel", {.clone = false, .hard_link = true}, From::other_channel, false, true},
      {"another file system: copy", {.clone = false, .hard_link = true}, From::other_file_system, false, true},
      {"never a hard link to a copy beside the launcher", {.clone = false, .hard_link = true},
       From::copy_beside_the_launcher, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir / c.name;
    channel = root / "stable";
    ways = c.ways;
    others.clear();
    std::optional<test::Tmpfs> small;
    fs::path source;
    std::optional<fs::path> game;
    std::uint64_t downloaded = test::missing(v2, {&v1}).bytes;
    if (c.from == From::other_file_system || c.from == From::other_channel) {
      // The same release already installed on another channel, the new channel on the same file
      // system or on one of its own.
      channel = root / "beta";
      ASSERT_TRUE(install(channel, std::nullopt, feed, v2, [](const Progress&) -> Result<void> { return {}; }));
      source = channel / "1.1.0";
      others = {channel};
      channel = root / "stable";
      downloaded = 0;
      if (c.from == From::other_channel) {
        // A write into a file of one channel never shows in the other.
      } else if (small.emplace(channel, "32m"); !small->mounted()) {
        std::cout << "no tmpfs here, case left out: " << small->refused() << "\n";
        continue;
      }
    } else if (c.from == From::copy_beside_the_launcher) {
      for (const auto& [path, bytes] : unchanged_v1()) test::write_file(root / "beside" / path, bytes);
      source = root / "beside";
      game = source;
    } else {
      run_ok(v1);
      source = channel / "1.0.0";
      game = source;
    }
    const std::uint64_t before = written_so_far();
    Progress done = run_ok(v2, game);
    const std::uint64_t written = written_so_far() - before;

    EXPECT_EQ(done.downloaded, downloaded);
    EXPECT_EQ(done.reused + done.downloaded, done.total);
    expect_verified("1.1.0", v2);
    const fs::path made = channel / "1.1.0";
    EXPECT_EQ(written >= big, c.written) << written;
    if (c.same_file) {
      EXPECT_EQ(inode(made / "data/big.pak") == inode(source / "data/big.pak"), *c.same_file);
      EXPECT_EQ(inode(made / "data/notes.txt") == inode(source / "data/notes.txt"), *c.same_file);
    }
    EXPECT_NE(inode(made / kGame), inode(source / kGame));
    EXPECT_EQ(fs::status(made / kGame).permissions(), static_cast<fs::perms>(0555));
    EXPECT_EQ(fs::status(made / "data/big.pak").permissions(), static_cast<fs::perms>(0444));
    // The source keeps its bytes.
    EXPECT_EQ(test::read_file(source / "data/big.pak"), unchanged_v1()["data/big.pak"]);
    if (c.from == From::other_channel) {
      ASSERT_NO_FATAL_FAILURE(change_big_pak_by_hand(made, v2));
      auto other = verify(source, v2);
      EXPECT_TRUE(other.has_value()) << other.error().text();
    }
  }
}

// A rollback checks the files of the build it goes back to that were written since that build was
// checked: a write through the build in use into a file both share is found there, and the build
// is made again from the good chunks and a download before it becomes current; a build that
// cannot be made again is not switched to.
TEST_F(InstallTest, RollbackMendsAWrittenSharedFileOrRefuses) {
  ways = {.clone = false, .hard_link = true};
  Release v1 = pub.publish("1.0.0", unchanged_v1());
  Release v2 = pub.publish("1.1.0", unchanged_v2());
  const Reporter quiet = [](const Progress&) -> Result<void> { return {}; };
  struct Case {
    const char* name;
    bool written;     // big.pak written through the build in use
    bool reachable;   // the release server answers
    const char* error;
  } cases[] = {
      {"nothing written", false, true, nullptr},
      {"nothing written, no server", false, false, nullptr},
      {"a shared file written", true, true, nullptr},
      {"a shared file written, no server", true, false, "Предыдущая версия повреждена: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(channel);
    pub.server().clear_fault();
    run_ok(v1);
    run_ok(v2, channel / "1.0.0");
    ASSERT_EQ(inode(channel / "1.1.0/data/big.pak"), inode(channel / "1.0.0/data/big.pak"));
    if (c.written) {
      ASSERT_NO_FATAL_FAILURE(change_big_pak_by_hand(channel / "1.1.0", v2));
    }
    if (!c.reachable) pub.server().fault({.kind = test::Fault::status, .code = 503});
    pub.server().reset();
    // A paused install of another version is left to the next apply.
    test::write_file(channel / ".1.2.0.partial" / "data/big.pak", "paused");
    test::write_file(channel / "staging.sha256", "marker of 1.2.0");

    auto back = roll_back(channel, feed, quiet);
    EXPECT_EQ(test::read_file(channel / ".1.2.0.partial" / "data/big.pak"), "paused");
    // Its marker too, or the next apply could not resume what it staged.
    EXPECT_EQ(test::read_file(channel / "staging.sha256"), "marker of 1.2.0");
    State s = state();
    if (c.error) {
      ASSERT_FALSE(back.has_value());
      EXPECT_TRUE(back.error().text().starts_with(c.error)) << back.error().text();
      EXPECT_EQ(s, (State{"1.1.0", "1.0.0", "1.1.0"}));
      continue;
    }
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(s.previous, "1.1.0");
    EXPECT_EQ(s.newest, "1.1.0");
    ASSERT_TRUE(s.current);
    expect_verified(*s.current, v1);
    if (!c.written) {
      EXPECT_EQ(s.current, "1.0.0");
      EXPECT_EQ(pub.server().requests(), 0u);
      continue;
    }
    EXPECT_TRUE(std::regex_match(*s.current, std::regex("1\\.0\\.0-repair-[A-Za-z0-9]{6}"))) << *s.current;
    EXPECT_FALSE(fs::exists(channel / "1.0.0"));
    // Only around the written byte.
    EXPECT_GT(pub.server().bytes_sent(), 0u);
    EXPECT_LE(pub.server().bytes_sent(), 2 * MiB);
  }
}

// A file that two builds share, changed by hand through one of them, is damage to both: "verify"
// finds it, and the repair makes a new file of it and links every other file as it was.
TEST_F(InstallTest, ASharedFileChangedByHandIsFoundAndOnlyItIsRepaired) {
  ways = {.clone = false, .hard_link = true};
  Release v1 = pub.publish("1.0.0", unchanged_v1());
  run_ok(v1);
  Release v2 = pub.publish("1.1.0", unchanged_v2());
  run_ok(v2, channel / "1.0.0");
  const fs::path current = channel / "1.1.0";
  ASSERT_EQ(inode(current / "data/big.pak"), inode(channel / "1.0.0/data/big.pak"));
  ASSERT_NO_FATAL_FAILURE(change_big_pak_by_hand(current, v2));
  std::map<std::string, ino_t> files;
  for (const auto& asset : v2.files) files[asset.path] = inode(current / asset.path);
  pub.server().reset();

  Progress done = run_ok(v2, current);
  State repaired = state();
  ASSERT_TRUE(repaired.current);
  EXPECT_TRUE(std::regex_match(*repaired.current, std::regex("1\\.1\\.0-repair-[A-Za-z0-9]{6}")));
  // The previous build stays; the damaged copy goes.
  EXPECT_EQ(repaired.previous, "1.0.0");
  EXPECT_FALSE(fs::exists(current));
  expect_verified(*repaired.current, v2);
  const fs::path made = channel / *repaired.current;
  for (const auto& [path, before] : files) {
    EXPECT_EQ(inode(made / path) == before, path != "data/big.pak") << path;
  }
  EXPECT_EQ(fs::status(made / "data/big.pak").permissions(), static_cast<fs::perms>(0444));
  // Only around the changed byte: the rest of the file was copied from its good chunks.
  EXPECT_GT(done.downloaded, 0u);
  EXPECT_LE(done.downloaded, 2 * MiB);
  EXPECT_EQ(done.reused + done.downloaded, done.total);
}

// On a file system that clones, an update clones the unchanged files of the build in use: files of
// their own (one name each) that share its blocks, so nothing is written for them, and a file
// changed by hand in one build is damage to that build alone and repaired there.
TEST_F(InstallTest, UnchangedFilesAreClonedAndAChangeToOneBuildStaysInIt) {
  test::CloningFs cloning(dir / "image", dir / "mnt");
  if (!cloning.mounted()) GTEST_SKIP() << "no file system that clones here: " << cloning.refused();
  channel = dir / "mnt/stable";
  Release v1 = pub.publish("1.0.0", unchanged_v1());
  Release v2 = pub.publish("1.1.0", unchanged_v2());
  run_ok(v1);
  const fs::path old = channel / "1.0.0", current = channel / "1.1.0";
  const std::uint64_t before = written_so_far();
  Progress done = run_ok(v2, old);
  const std::uint64_t written = written_so_far() - before;

  EXPECT_EQ(done.downloaded, test::missing(v2, {&v1}).bytes);
  expect_verified("1.1.0", v2);
  // The executable changed and was written again; the rest is the size of the documents and
  // what the server sent.
  EXPECT_LT(written, 2 * MiB) << written;
  for (const char* path : {"data/big.pak", "data/notes.txt", "data/empty"}) {
    EXPECT_NE(inode(current / path), inode(old / path)) << path;
    EXPECT_EQ(fs::hard_link_count(current / path), 1u) << path;
    EXPECT_EQ(fs::status(current / path).permissions(), static_cast<fs::perms>(0444)) << path;
  }
  // A few bytes live inside the file system's own records and are copied there; blocks are shared.
  EXPECT_TRUE(test::shares_every_extent(current / "data/big.pak"));
  EXPECT_EQ(fs::status(current / kGame).permissions(), static_cast<fs::perms>(0555));

  ASSERT_NO_FATAL_FAILURE(change_big_pak_by_hand(current, v2));
  expect_verified("1.0.0", v1);
  EXPECT_EQ(test::read_file(old / "data/big.pak"), unchanged_v1()["data/big.pak"]);
  pub.server().reset();

  // The other build still holds the release's big.pak intact: the repair clones it from there.
  done = run_ok(v2, current);
  State repaired = state();
  ASSERT_TRUE(repaired.current);
  expect_verified(*repaired.current, v2);
  EXPECT_EQ(done.downloaded, 0u);
  EXPECT_EQ(pub.server().bytes_sent(), 0u);
  EXPECT_EQ(fs::hard_link_count(channel / *repaired.current / "data/big.pak"), 1u);
}

// Two versions of a game whose pak changes in one chunk near its start and grows by two blocks
// further on: the chunks behind the growth stay at the same place within the blocks.
Files shared_v1() { return {{kGame, noise(41, 300'000)}, {"data/a.pak", noise(42, 9 * MiB)}}; }
Files shared_v2() {
  Files files = shared_v1();
  std::string& pak = files["data/a.pak"];
  pak[2 * MiB + 17] = static_cast<char>(~pak[2 * MiB + 17]);
  pak.insert(5 * MiB, noise(43, 8192));
  return files;
}

// Whether byte `at` of `made` lies on the same block of the device as byte `from` of `source`.
bool same_block(const fs::path& made, std::uint64_t at, const fs::path& source, std::uint64_t from) {
  auto ours = test::physical_offset(made, at);
  return ours && ours == test::physical_offset(source, from);
}

// On a file system that shares blocks, the chunks an update copies out of a changed file share
// the installed file's blocks where both files hold them at the same place within the blocks;
// only the changed chunks and the bytes around the shared blocks are written. Only btrfs shares
// them unless told otherwise (on XFS writing measured faster); an install that may not clone
// never does.
TEST_F(InstallTest, AChangedFileSharesTheBlocksOfItsUnchangedChunks) {
  using Kind = test::CloningFs::Kind;
  struct Case {
    const char* name;
    Kind kind;
    bool clone;              // os::LinkWays::clone
    const char* told;        // VOSKELIN_TEST_RANGE_CLONES, read by the test builds alone
    bool shared;
  } cases[] = {
      {"btrfs", Kind::btrfs, true, nullptr, true},
      {"btrfs, no clones", Kind::btrfs, false, nullptr, false},
      {"xfs", Kind::xfs, true, nullptr, false},
      {"xfs, told to", Kind::xfs, true, "1", true},
  };
  int version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir / std::to_string(++version);
    if (c.told && !config::test_hooks) {
      std::cout << c.name << ": a build without test hooks, left out\n";
      continue;
    }
    test::CloningFs cloning(root / "image", root / "mnt", c.kind);
    if (!cloning.mounted()) {
      std::cout << c.name << ": no such file system here, left out: " << cloning.refused() << "\n";
      continue;
    }
    channel = root / "mnt/stable";
    ways.clone = c.clone;
    if (c.told) ::setenv("VOSKELIN_TEST_RANGE_CLONES", c.told, 1);
    struct Untold {
      ~Untold() { ::unsetenv("VOSKELIN_TEST_RANGE_CLONES"); }
    } untold;
    Release v1 = pub.publish(std::to_string(version) + ".0.0", shared_v1());
    Release v2 = pub.publish(std::to_string(version) + ".1.0", shared_v2());
    run_ok(v1);
    const fs::path old = channel / v1.version / "data/a.pak", made = channel / v2.version / "data/a.pak";
    const std::uint64_t before = written_so_far();
    Progress done = run_ok(v2, channel / v1.version);
    const std::uint64_t written = written_so_far() - before;

    expect_verified(v2.version, v2);
    EXPECT_EQ(done.downloaded, test::missing(v2, {&v1}).bytes);
    // The changed chunk (1 MiB at most), what the server sent, the documents, the blocks around
    // the shared ones: far from the 9 MiB of the pak.
    EXPECT_EQ(written < 2 * done.downloaded + MiB, c.shared) << written;
    for (std::uint64_t at : {std::uint64_t{0}, MiB, 4 * MiB}) {
      EXPECT_EQ(same_block(made, at, old, at), c.shared) << at;
    }
    for (std::uint64_t at : {7 * MiB, 8 * MiB + 12345, 9 * MiB + 8191}) {
      EXPECT_EQ(same_block(made, at, old, at - 8192), c.shared) << at;
    }
    EXPECT_FALSE(same_block(made, 2 * MiB + 17, old, 2 * MiB + 17));
    EXPECT_TRUE(test::read_file(old) == shared_v1()["data/a.pak"]);
  }
}

// Sharing blocks changes nothing in what is checked: a file of the build in use that changes
// after it was indexed by reading it still fails the copy, and the next attempt makes the build.
TEST_F(InstallTest, AChangedInstalledFileFailsTheCopyWhereBlocksAreShared) {
  test::CloningFs cloning(dir / "image", dir / "mnt");
  if (!cloning.mounted()) GTEST_SKIP() << "no file system that clones here: " << cloning.refused();
  channel = dir / "mnt/stable";
  Release v1 = pub.publish("1.0.0", shared_v1());
  Release v2 = pub.publish("1.1.0", shared_v2());
  run_ok(v1);
  fs::remove(channel / "1.0.0.json");
  const fs::path old = channel / "1.0.0" / "data/a.pak";
  Recorder recorder;
  bool changed = false;
  recorder.hook = [&](const Progress& p) -> Result<void> {
    if (!changed && p.phase == "Загружаем") {
      changed = true;
      std::string bytes = test::read_file(old);
      for (std::size_t at = 6 * MiB; at < bytes.size(); at += 100'000) bytes[at] ^= 0x55;
      test::write_file(old, bytes);
    }
    return {};
  };
  auto done = run(v2, channel / "1.0.0", recorder);
  ASSERT_TRUE(changed);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text(), "Исходный файл изменился");
  EXPECT_EQ(state().current, "1.0.0");

  run_ok(v2, channel / "1.0.0");
  EXPECT_EQ(state().current, "1.1.0");
  expect_verified("1.1.0", v2);
}

// Gives the file at `path` the same bytes in a file that btrfs keeps without copy-on-write, which
// shares blocks with no other kind of file: a clone from it is refused.
void rewrite_without_copy_on_write(const fs::path& path) {
  const std::string bytes = test::read_file(path);
  fs::remove(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  ASSERT_GE(fd, 0) << path;
  int flags = 0;
  bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags |= FS_NOCOW_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  bool wrote = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  ASSERT_TRUE(set && wrote) << path;
}

// A clone refused halfway through an update (a file that cannot share its blocks) writes that
// file and the rest, and the build is the release's.
TEST_F(InstallTest, ACloneRefusedHalfwayWritesTheRestAndTheBuildIsGood) {
  test::CloningFs cloning(dir / "image", dir / "mnt");
  if (!cloning.mounted()) GTEST_SKIP() << "no file system that clones here: " << cloning.refused();
  channel = dir / "mnt/stable";
  // a.pak changes at its start and is staged first (it has the most to copy after its last
  // download); b.pak changes near its end.
  Files files{{kGame, noise(51, 300'000)}, {"data/a.pak", noise(52, 6 * MiB)}, {"data/b.pak", noise(53, 6 * MiB)}};
  Release v1 = pub.publish("1.0.0", files);
  files["data/a.pak"][100] ^= 1;
  files["data/b.pak"][5 * MiB + 700'000] ^= 1;
  Release v2 = pub.publish("1.1.0", files);
  run_ok(v1);
  const fs::path old = channel / "1.0.0", made = channel / "1.1.0";
  ASSERT_NO_FATAL_FAILURE(rewrite_without_copy_on_write(old / "data/b.pak"));

  Progress done = run_ok(v2, old);
  expect_verified("1.1.0", v2);
  EXPECT_EQ(done.reused + done.downloaded, done.total);
  EXPECT_TRUE(same_block(made / "data/a.pak", 3 * MiB, old / "data/a.pak", 3 * MiB));
  EXPECT_FALSE(same_block(made / "data/b.pak", 3 * MiB, old / "data/b.pak", 3 * MiB));
}

// Many small files on a real file system of 1 MiB: each takes a whole block and an entry, so a
// release that fits by its bytes alone is refused before anything is written, one that fits by
// blocks installs, and an update writes only what it does not link.
TEST_F(InstallTest, SmallFilesAreCountedInBlocksOnASmallFileSystem) {
  const fs::path small = dir / "small";
  // Mounting needs root with the right to mount; skipped elsewhere.
  test::Tmpfs tmpfs(small, "1m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "no tmpfs here: " << tmpfs.refused();
  auto files = [](std::size_t count, std::size_t size) {
    Files out{{kGame, noise(30, 5000)}};
    for (std::size_t i = 0; i < count; ++i) out["data/" + std::to_string(i)] = noise(31 + i, size);
    return out;
  };
  Files big = files(20, 100);
  big["data/world.pak"] = noise(29, 600'000);
  Files big_changed = big;
  big_changed["data/7"] = noise(99, 100);
  struct Case {
    const char* name;
    Files first;                  // installed before, if not empty
    Files release;
    std::optional<std::regex> refused;  // the error, or nothing when it installs
  } cases[] = {
      {"fits by bytes, not by blocks", {}, files(400, 100),
       std::regex("Недостаточно места на диске: нужно 3\\.[0-9] МиБ, свободно (0\\.[0-9]|1\\.0) МиБ")},
      {"fits by blocks", {}, files(100, 100), std::nullopt},
      {"an update of one small file beside a large one that is linked", big, big_changed, std::nullopt},
  };
  int version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channel = small / std::to_string(version);
    std::optional<fs::path> game;
    if (!c.first.empty()) {
      Release first = pub.publish("1.0." + std::to_string(version++), c.first);
      run_ok(first);
      game = channel / first.version;
    }
    Release release = pub.publish("1.0." + std::to_string(version++), c.release);
    Recorder recorder;
    auto done = run(release, game, recorder);
    if (c.refused) {
      ASSERT_FALSE(done);
      EXPECT_TRUE(std::regex_match(done.error().text(), *c.refused)) << done.error().text();
      EXPECT_EQ(test::entries(channel), std::vector<std::string>{"update.lock"});
    } else {
      ASSERT_TRUE(done) << done.error().text();
      expect_verified(release.version, release);
    }
    fs::remove_all(channel);
  }
}

}  // namespace
}  // namespace vk
