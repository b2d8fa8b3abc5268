// The statistics operations through `work`, against a real collector on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "main/action.h"
#include "tests/main/fixture.h"
#include "tests/support/collector_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "usage/sender.h"
#include "usage/store.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::write_file;

class Stats : public ::testing::Test {
 protected:
  Stats() : home_(dir_ / "home"), app_(test::app_in(dir_ / "data", opened_)) {
    app_.settings.site_url = collector_.site_url();
  }
  void TearDown() override {
    collector_.release();
    EXPECT_TRUE(idle());
  }

  // Waits (at most 30 s) until no sender thread runs, so that none outlives the test's folder.
  static bool idle() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (usage::sending()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  std::optional<usage::Record> stored() {
    std::lock_guard guard(usage::store_lock());
    return usage::load(store_);
  }
  json::Value reply(const char* op, const char* channel = "stable") {
    auto answer = work(app_, op, channel);
    EXPECT_TRUE(answer) << op << ": " << (answer ? "" : answer.error().text());
    return answer ? *answer : json::Value("failed");
  }

  test::TempDir dir_;
  test::ChildHome home_;
  test::Opened opened_;
  test::Collector collector_;
  App app_;
  fs::path store_ = dir_ / "data" / "usage.json";
};

TEST_F(Stats, OnOffAndStatusWorkWithADamagedStateFile) {
  write_file(dir_ / "data" / "games" / "stable" / "state.json", "{\"current\":");
  collector_.hold();
  EXPECT_EQ(reply("stats_status"), false);
  EXPECT_EQ(reply("stats_off"), false);
  EXPECT_FALSE(fs::exists(store_));
  EXPECT_EQ(reply("stats_on"), true);
  EXPECT_EQ(reply("stats_status"), true);

  // One "launcher" message with an empty version, queued until the collector answers.
  ASSERT_TRUE(collector_.wait_for(1));
  auto record = stored();
  ASSERT_TRUE(record.has_value());
  ASSERT_EQ(record->pending.size(), 1u);
  EXPECT_EQ(record->pending[0].kind, "launcher");
  EXPECT_EQ(record->pending[0].version, "");
  EXPECT_EQ(record->pending[0].label, "");
  collector_.release();
  ASSERT_TRUE(idle());
  EXPECT_TRUE(stored()->pending.empty());
  auto got = collector_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/measure");
  EXPECT_NE(got[0].body.find(R"("kind":"launcher","os":"linux","version":"","elapsed":0,"amount":0})"),
            std::string::npos)
      << got[0].body;

  EXPECT_EQ(reply("stats_off"), false);
  EXPECT_FALSE(fs::exists(store_));
  EXPECT_EQ(reply("stats_status", "beta"), false);
  EXPECT_EQ(collector_.received().size(), 1u);
  EXPECT_EQ(work(app_, "stats_on", "Stable").error().text(), "Неизвестный канал");
}

TEST_F(Stats, OpenRecordsTheInstalledVersionAfterTheSnapshot) {
  EXPECT_EQ(reply("stats_open"), nullptr);  // off: nothing recorded
  EXPECT_FALSE(fs::exists(store_));

  collector_.answer(500);  // keep what is queued
  EXPECT_EQ(reply("stats_on"), true);
  ASSERT_TRUE(collector_.wait_for(1));
  ASSERT_TRUE(idle());
  write_file(dir_ / "home" / "voskelin.x86_64", "game");
  write_file(dir_ / "home" / "voskelin.version", "1.3.0\n");
  EXPECT_EQ(reply("stats_open"), nullptr);
  ASSERT_TRUE(collector_.wait_for(2));
  ASSERT_TRUE(idle());
  auto record = stored();
  ASSERT_TRUE(record.has_value());
  ASSERT_EQ(record->pending.size(), 2u);
  EXPECT_EQ(record->pending[1].kind, "launcher");
  EXPECT_EQ(record->pending[1].version, "1.3.0");

  // Group B: a damaged state file fails the operation before anything is recorded.
  write_file(dir_ / "data" / "games" / "beta" / "state.json", "[]");
  auto failed = work(app_, "stats_open", "beta");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "JSON: expected an array of 3 values, found 0");
  EXPECT_EQ(stored()->pending.size(), 2u);
}

TEST_F(Stats, ASwitchThatCannotBeSavedFailsAndRecordsNothing) {
  fs::create_directories(store_ / "inside");  // a folder where the store should be
  auto on = work(app_, "stats_on", "stable");
  ASSERT_FALSE(on);
  EXPECT_FALSE(on.error().text().empty());
  auto off = work(app_, "stats_off", "stable");
  ASSERT_FALSE(off);
  EXPECT_EQ(reply("stats_status"), false);
  EXPECT_FALSE(usage::sending());
  EXPECT_TRUE(collector_.received().empty());
}

// voskelin-ctl reaches the same operations. (Switching on successfully is left out here: its
// message would go to the built-in site, which is not on this machine.)
TEST(StatsCtl, SwitchesAndStatus) {
  test::TempDir dir;
  fs::path store = dir / "xdg" / "com.tarvex.voskelin.launcher" / "usage.json";
  auto ctl = [&](const char* op) {
    test::Launch launch;
    launch.argv = {VK_CTL, op};
    launch.env["XDG_DATA_HOME"] = (dir / "xdg").string();
    launch.env["VOSKELIN_LAUNCHER_CHILD"] = std::nullopt;
    launch.cwd = dir.path();
    return test::run(launch);
  };
  for (const char* op : {"stats_status", "stats_off"}) {
    auto done = ctl(op);
    EXPECT_EQ(done.status, 0) << op << ": " << done.err;
    EXPECT_EQ(done.out, "false\n") << op;
  }
  fs::create_directories(store / "inside");
  auto failed = ctl("stats_on");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err, "");
  fs::remove_all(store);
  test::write_file(store, R"({"client":"00112233445566778899aabbccddeeff","pending":[]})");
  auto on = ctl("stats_status");
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "true\n");
  auto off = ctl("stats_off");
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "false\n");
  EXPECT_FALSE(fs::exists(store));
}

// voskelin-ctl gives the sender a bounded time before it ends: a message it queued has reached a
// working collector by then; one the collector refuses or holds stays queued for a later start.
TEST(StatsCtl, TheMessageOfAnOperationIsSentBeforeTheToolEnds) {
  struct Case {
    const char* name;
    int answer;  // 0: the collector holds the request
    std::size_t left;
  } cases[] = {
      {"delivered", 204, 0},
      {"refused", 500, 1},
      {"held", 0, 1},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::Collector collector;
    if (c.answer == 0) {
      collector.hold();
    } else {
      collector.answer(c.answer);
    }
    const fs::path store = dir / "data" / "usage.json";
    write_file(store, R"({"client":"00112233445566778899aabbccddeeff","pending":[]})");
    test::Launch launch;
    launch.argv = {VK_TEST_CTL, (dir / "data").string(), "", "", "stats_open"};
    launch.env["VOSKELIN_TEST_SITE"] = collector.site_url();
    launch.env["VOSKELIN_LAUNCHER_CHILD"] = std::nullopt;
    // The sender's thread may still be ending when the tool does (see tests/lsan.supp).
    launch.env["LSAN_OPTIONS"] = "suppressions=" VK_SOURCE_DIR "/tests/lsan.supp:print_suppressions=0";
    launch.cwd = dir.path();
    auto done = test::run(launch);
    EXPECT_EQ(done.status, 0) << c.name << ": " << done.err;
    EXPECT_EQ(done.out, "null\n") << c.name;
    auto received = collector.received();
    ASSERT_EQ(received.size(), 1u) << c.name;
    EXPECT_NE(received[0].body.find(R"("kind":"launcher")"), std::string::npos)
        << c.name << ": " << received[0].body;
    std::lock_guard guard(usage::store_lock());
    auto record = usage::load(store);
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(record->pending.size(), c.left) << c.name;
  }
}

}  // namespace
}  // namespace vk
