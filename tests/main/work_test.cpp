// `work` and the `action` entry over real folders: the channel check, the two groups, the
// snapshot before every group B operation, and the web pages.
#include "main/action.h"

#include <gtest/gtest.h>

#include "base/http.h"
#include "lib/state.h"
#include "main/snapshot.h"
#include "tests/main/fixture.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Fixture for the tests of `work`: a temporary data folder, a home folder and an App whose page
// openings are recorded in opened_. googletest builds a new one for each TEST_F, so folders and
// recorded URLs never leak between tests, only between loop rounds.
class Work : public ::testing::Test {
 protected:
  Work() : home_(dir_ / "home"), app_(test::app_in(dir_ / "data", opened_)) {}

  // The JSON is cut off after the key, so State::load fails for this channel while the other
  // channel's folder stays untouched.
  void damage_state(const std::string& channel) {
    write_file(dir_ / "data" / "games" / channel / "state.json", "{\"current\":");
  }
  // Takes the expected text from State::load itself, so the tests check that `work` passes the
  // error on unchanged without repeating its wording.
  std::string state_error(const std::string& channel) {
    auto state = State::load(dir_ / "data" / "games" / channel);
    EXPECT_FALSE(state);
    return state ? "" : state.error().text();
  }
  json::Value current_snapshot(const std::string& channel) {
    auto snap = snapshot(dir_ / "data" / "games", channel, app_.settings);
    EXPECT_TRUE(snap);
    return snap ? snap->to_json() : json::Value();
  }

  // The order of these members matters: they are built top to bottom, and home_ and app_ use dir_,
  // while app_ also uses opened_. Tests change opened_ after app_ is built and expect `work` to
  // notice.
  test::TempDir dir_;
  test::ChildHome home_;  // no game next to the launcher
  test::Opened opened_;
  App app_;
};

// "nosuch" and "pause" are no operations of `work`; with a bad channel they must still give the
// channel error, which shows that the channel is checked first.
const char* const kOperations[] = {"privacy", "local", "site", "news", "download", "nosuch", "pause"};

TEST_F(Work, ChannelIsExactlyStableOrBeta) {
  for (const char* op : kOperations) {
    for (const char* channel : {"Stable", "", "stable ", "BETA", "alpha"}) {
      SCOPED_TRACE(std::string(op) + " on '" + channel + "'");
      auto reply = work(app_, op, channel);
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().text(), "Неизвестный канал");
    }
  }
  // A refused channel must stop the call before a page opens.
  EXPECT_TRUE(opened_.urls.empty());
}

TEST_F(Work, OperationsOfTheShell) {
  // A null url means that nothing opens; snapshot_reply false means that the reply is JSON null.
  struct Case {
    const char* op;
    const char* url;
    bool snapshot_reply;
  };
  const Case cases[] = {
      {"privacy", "http://127.0.0.1:9/site/privacy.html", false},
      {"local", nullptr, true},
      {"site", "http://127.0.0.1:9/site/", true},
      {"news", "http://127.0.0.1:9/site/devlog/", true},
      {"download", "http://127.0.0.1:9/store/voskelin#download", true},
  };
  for (const auto& c : cases) {
    for (const char* channel : {"stable", "beta"}) {
      SCOPED_TRACE(std::string(c.op) + " on " + channel);
      // Both loops share one recorder, so without this the exact comparison below would also see
      // the URLs of earlier rounds.
      opened_.urls.clear();
      auto reply = work(app_, c.op, channel);
      ASSERT_TRUE(reply) << reply.error().text();
      EXPECT_EQ(*reply, c.snapshot_reply ? current_snapshot(channel) : json::Value(nullptr));
      EXPECT_EQ(opened_.urls, c.url ? std::vector<std::string>{c.url} : std::vector<std::string>{});
    }
  }
}

TEST_F(Work, UnknownOperationAfterTheSnapshot) {
  // Names match by exact case, and "pause" is unknown here because pause_now answers it, not
  // `work`.
  for (const char* op : {"nosuch", "", "Local", "pause"}) {
    SCOPED_TRACE(op);
    auto reply = work(app_, op, "stable");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "Неизвестная команда");
  }
}

TEST_F(Work, DamagedStateFileStopsGroupBOnly) {
  damage_state("stable");
  std::string error = state_error("stable");
  // "nosuch" gives the state error here but "unknown command" on a healthy channel: the snapshot
  // comes before the operation is looked up.
  for (const char* op : {"local", "site", "news", "download", "nosuch"}) {
    SCOPED_TRACE(op);
    auto reply = work(app_, op, "stable");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), error);
  }
  EXPECT_TRUE(opened_.urls.empty()) << "nothing opens without a snapshot";

  // "privacy" replies without a snapshot, so the damaged file does not matter to it.
  auto privacy = work(app_, "privacy", "stable");
  ASSERT_TRUE(privacy) << privacy.error().text();
  EXPECT_EQ(*privacy, nullptr);
  EXPECT_EQ(opened_.urls, std::vector<std::string>{"http://127.0.0.1:9/site/privacy.html"});

  // PAUSED outlives a single test, so it is cleared first to prove that the call sets it.
  PAUSED.store(false);
  EXPECT_TRUE(pause_now("pause"));
  EXPECT_TRUE(PAUSED.load());

  auto other = work(app_, "local", "beta");
  EXPECT_TRUE(other) << "the other channel has its own state file";
}

// Said in Russian, with the system's own text as the cause.
TEST_F(Work, OpeningErrorsAreReturned) {
  opened_.error = "Operation not supported";
  for (const char* op : {"privacy", "site", "news", "download"}) {
    SCOPED_TRACE(op);
    auto reply = work(app_, op, "stable");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "Не удалось открыть браузер: Operation not supported");
  }
}

TEST_F(Work, PagesReplyWithASnapshotTakenAfterOpening) {
  // The game appears while the browser opens: the reply must already show it.
  opened_.on_open = [this] { write_file(dir_ / "home" / "voskelin.x86_64", "game"); };
  for (const char* op : {"site", "news", "download"}) {
    SCOPED_TRACE(op);
    // Each round must start without the game; a file left from the round before would let a
    // snapshot taken too early pass. In the first round there is nothing to remove, which is no
    // error.
    fs::remove(dir_ / "home" / "voskelin.x86_64");
    auto reply = work(app_, op, "stable");
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ((*reply)["installed"], true);
  }
}

TEST_F(Work, DataFolderErrorIsReturned) {
  // Even "privacy", which needs no snapshot, fails when the data folder cannot be found.
  app_.data_folder = []() -> Result<fs::path> { return fail("Cannot find the home folder"); };
  for (const char* op : {"privacy", "local"}) {
    auto reply = work(app_, op, "beta");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "Cannot find the home folder");
  }
}

TEST(ActionArguments, OpAndChannelMustBeStrings) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;  // nullptr: accepted
  };
  // Only types and the limit's range are checked here: "Stable" passes because `work` judges the
  // channel, and "pause" must still bring one. Unknown keys are ignored.
  const Case cases[] = {
      {"both", R"({"op":"local","channel":"stable"})", nullptr},
      {"extra keys", R"({"op":"pause","channel":"Stable","x":1})", nullptr},
      {"no op", R"({"channel":"stable"})", R"(invalid arguments for command "action": missing key "op")"},
      {"pause without channel", R"({"op":"pause"})",
       R"(invalid arguments for command "action": missing key "channel")"},
      {"number op", R"({"op":1,"channel":"stable"})",
       R"(invalid arguments for command "action": "op" must be a string, found number)"},
      {"null channel", R"({"op":"pause","channel":null})",
       R"(invalid arguments for command "action": "channel" must be a string, found null)"},
      {"not an object", R"(["local","stable"])",
       R"(invalid arguments for command "action": expected an object)"},
      {"limit", R"({"op":"limit","channel":"stable","limit":0.5})", nullptr},
      {"limit of text", R"({"op":"limit","channel":"stable","limit":"2"})",
       R"(invalid arguments for command "action": "limit" must be a number of 0 or more, found "2")"},
      {"negative limit", R"({"op":"limit","channel":"stable","limit":-0.1})",
       R"(invalid arguments for command "action": "limit" must be a number of 0 or more, found -0.1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = json::parse(c.args);
    ASSERT_TRUE(args);
    auto call = action_arguments(*args);
    if (c.error == nullptr) {
      EXPECT_TRUE(call) << call.error().text();
    } else {
      ASSERT_FALSE(call);
      EXPECT_EQ(call.error().text(), c.error);
    }
  }
}

TEST(Limit, IsInMegabytesAndEveryLimitLetsBytesThrough) {
  struct Case {
    const char* name;
    std::optional<double> mbps;
    std::uint64_t bytes_per_second;
  };
  // 2.5 megabytes give 2.5 × 1,000,000 = 2,500,000 bytes. 1e-12 would round down to 0, the value
  // for no limit, so it becomes 1; 1e300 is capped at 10^18, which fits 64 bits.
  const Case cases[] = {
      {"megabytes", 2.5, 2'500'000}, {"none", 0.0, 0},        {"absent", std::nullopt, 0},
      {"tiny", 1e-12, 1},            {"huge", 1e300, 1'000'000'000'000'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A value that no case expects, so a result of 0 must come from the call and not from the
    // round before.
    http::set_download_limit(123);
    EXPECT_TRUE(answer_now({.op = "limit", .channel = "nosuch", .limit = c.mbps}));
    EXPECT_EQ(http::download_limit(), c.bytes_per_second);
  }
  // Relies on "huge" being the last case: its 10^18 must survive an operation that carries a limit
  // but is not "limit".
  EXPECT_FALSE(answer_now({.op = "local", .channel = "stable", .limit = 1.0}));
  EXPECT_EQ(http::download_limit(), 1'000'000'000'000'000'000u) << "only \"limit\" sets it";
  // The limit is shared by the whole process, so it is put back for the tests that follow.
  http::set_download_limit(0);
}

TEST(Pause, AnswersAtOnceWhateverTheChannel) {
  PAUSED.store(false, std::memory_order_relaxed);
  // Another operation is left to `work`: the result is false and the flag keeps its value.
  EXPECT_FALSE(pause_now("local"));
  EXPECT_FALSE(PAUSED.load());
  EXPECT_TRUE(pause_now("pause"));
  EXPECT_TRUE(PAUSED.load());
}

}  // namespace
}  // namespace vk
