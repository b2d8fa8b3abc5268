// The page's bridge without a window: real worker threads, and the test's own thread as the
// window's thread, running what the bridge posts to it.
#include "main/bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/http.h"
#include "main/snapshot.h"
#include "tests/main/fixture.h"
#include "tests/support/publisher.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// A bound for waits on other threads, not a timing.
constexpr auto kPatience = std::chrono::seconds(120);

// The window's thread: what is posted runs on the thread that calls `run_until`.
class WindowThread {
 public:
  // The returned function holds `this`, so the WindowThread must outlive whoever keeps it. Calls
  // may come from any thread, as the queue is touched under the mutex.
  Post post() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
      posted_.notify_all();
    };
  }

  // Runs what was posted, in order, until `done` holds; false when it does not within the bound.
  bool run_until(const std::function<bool()>& done) {
    // One deadline covers the whole call, however many functions run meanwhile.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    // `done` is checked before anything is taken and again after each function, without the lock.
    // If it already holds, nothing runs, and what was posted after the function that satisfied it
    // stays queued.
    while (!done()) {
      std::unique_lock lock(mutex_);
      // The deadline ends a wait on an empty queue; a function already queued still runs after it.
      if (!posted_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return false;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // Unlocked before the call because the function may itself post, and locking a std::mutex
      // twice on one thread is undefined behaviour.
      lock.unlock();
      fn();
    }
    return true;
  }

  bool idle() {
    std::lock_guard lock(mutex_);
    return queue_.empty();
  }

  // Taken at construction, so the object has to be built on the thread that later calls
  // `run_until`.
  const std::thread::id id = std::this_thread::get_id();

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
};

// One thread per job, joined at the end of the test.
class Workers {
 public:
  // A joinable std::thread must not be destroyed, or the program terminates. A job that is still
  // blocked holds the destructor here.
  ~Workers() {
    for (auto& thread : threads_) thread.join();
  }
  Spawn spawn() {
    return [this](std::function<void()> job) -> Result<void> {
      // Read at the time of the call, so a test can set it after the bridge has been given its
      // Spawn. A refused job is neither run nor counted.
      if (refuse) return fail("no thread for the job");
      // No lock guards the counter or the vector; jobs must be spawned from one thread at a time,
      // here the test's own.
      ++started;
      threads_.emplace_back(std::move(job));
      return {};
    };
  }
  bool refuse = false;
  int started = 0;

 private:
  std::vector<std::thread> threads_;
};

// Records on which thread it is destroyed.
struct DestroyedOn {
  explicit DestroyedOn(std::thread::id* at) : where(at) {}
  ~DestroyedOn() { *where = std::this_thread::get_id(); }
  std::thread::id* where;
};

// The outer optional tells whether a reply has come, the inner Result whether it was a value or an
// error; hence the `**answer.result` in the tests.
struct Answer {
  std::optional<Result<json::Value>> result;
  std::thread::id thread;
};

// A reply as one text to compare: the JSON of a value, or "error: " and the error's text.
std::string text_of(const Result<json::Value>& reply) {
  return reply ? json::write(*reply) : "error: " + reply.error().text();
}

// Fixture whose members are built in the order of their declaration: `home_` and `app_` take paths
// under `dir_`, and `bridge_`, the last, takes functions from `workers_` and `window_`, which by
// then exist.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest()
      : home_(dir_ / "home"),
        app_(test::app_in(dir_ / "data", opened_)),
        bridge_(app_, workers_.spawn(), window_.post(),
                [this](const std::string& script) { seen_.push_back(script); }) {}

  ~BridgeTest() override {
    // Jobs left blocked by a failed test end before the threads are joined.
    release();
  }

  // The reply writes through a reference, so `answer` must live until it has come. It also adds
  // "reply" to `seen_`, the list the scripts go to, so that one comparison shows the order of
  // both.
  Bridge::Reply reply_into(Answer& answer) {
    return [this, &answer](const Result<json::Value>& result) {
      answer.result = result;
      answer.thread = std::this_thread::get_id();
      seen_.push_back("reply");
    };
  }

  // Makes every open_url wait until `release`.
  void hold() {
    // `held_` tells the test that the operation has got this far. `released_` is never reset, so
    // after a `release` later opens pass without waiting.
    opened_.on_open = [this] {
      std::unique_lock lock(hold_mutex_);
      held_ = true;
      hold_changed_.notify_all();
      // The wait gives up the mutex, which lets `await_held` and `release` take it. When the bound
      // runs out the open goes on anyway.
      hold_changed_.wait_for(lock, kPatience, [this] { return released_; });
    };
  }
  // Returns at once if an open is already held, so it doesn't matter which thread gets there
  // first.
  bool await_held() {
    std::unique_lock lock(hold_mutex_);
    return hold_changed_.wait_for(lock, kPatience, [this] { return held_; });
  }
  // Harmless without a `hold` and when repeated: a test may call it, and the destructor calls it
  // again.
  void release() {
    std::lock_guard lock(hold_mutex_);
    released_ = true;
    hold_changed_.notify_all();
  }

  // Built afresh from the games folder and the app's settings, as the value a reply should equal.
  // On failure the test is marked failed and a default value returned.
  json::Value snapshot_now() {
    auto snap = snapshot(dir_ / "data" / "games", "stable", app_.settings);
    EXPECT_TRUE(snap) << snap.error().text();
    return snap ? snap->to_json() : json::Value();
  }

  test::TempDir dir_;
  test::ChildHome home_;  // no game next to the launcher
  test::Opened opened_;
  App app_;
  WindowThread window_;
  std::vector<std::string> seen_;  // scripts run in the page and replies, window's thread only
  std::mutex hold_mutex_;
  std::condition_variable hold_changed_;
  bool held_ = false, released_ = false;
  Workers workers_;  // joined before the bridge and the app go
  Bridge bridge_;
};

TEST_F(BridgeTest, RefusedMessagesAndPauseAreAnsweredAtOnce) {
  struct Case {
    const char* message;
    Result<json::Value> answer;
  };
  // The rows go from the message's shape to the command, then to its arguments. The command
  // appears in the error as JSON: a string in quotes, 7 bare, an absent one as undefined. The two
  // pause rows show that the channel's name is not checked for pause, while "Stable" is an unknown
  // channel to "local" in a later test.
  const Case cases[] = {
      {"", fail("invalid command message")},
      {"[1]", fail("invalid command message")},
      {R"({})", fail("command undefined not found")},
      {R"({"command":"play","args":{"op":"local","channel":"stable"}})", fail("command \"play\" not found")},
      {R"({"command":7})", fail("command 7 not found")},
      {R"({"command":"action"})", fail("invalid arguments for command \"action\": expected an object")},
      {R"({"command":"action","args":{"op":"pause"}})",
       fail("invalid arguments for command \"action\": missing key \"channel\"")},
      {R"({"command":"action","args":{"op":7,"channel":"stable"}})",
       fail("invalid arguments for command \"action\": \"op\" must be a string, found number")},
      {R"({"command":"action","args":{"op":"move","channel":"stable","path":7}})",
       fail("invalid arguments for command \"action\": \"path\" must be a string, found number")},
      {R"({"command":"action","args":{"op":"pause","channel":""}})", json::Value(nullptr)},
      {R"({"command":"action","args":{"op":"pause","channel":"Stable"}})", json::Value(nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The flag is global, so it is cleared to let each row show its own effect.
    PAUSED.store(false);
    Answer answer;
    bridge_.receive(c.message, reply_into(answer));
    ASSERT_TRUE(answer.result) << "answered before receive returns";
    EXPECT_EQ(answer.thread, window_.id);
    EXPECT_EQ(text_of(*answer.result), text_of(c.answer));
    // The expected flag follows from the row: true for the two with a value, false for the refused
    // ones, which must leave it alone.
    EXPECT_EQ(PAUSED.load(), c.answer.has_value()) << "only pause answers null at once";
  }
  EXPECT_EQ(workers_.started, 0) << "work never ran";
  EXPECT_FALSE(bridge_.running());
}

TEST_F(BridgeTest, LimitIsAnsweredAtOnceAndHoldsForEveryTransfer) {
  struct Case {
    const char* message;
    Result<json::Value> answer;
    std::uint64_t limit;  // bytes a second afterwards
  };
  // The page's number counts millions of bytes: 2.5 becomes 2'500'000. The rows depend on their
  // order, since the refused -1 must leave the limit set by the row before it. The last row puts
  // it back to 0.
  const Case cases[] = {
      {R"({"command":"action","args":{"op":"limit","channel":"stable","limit":2.5}})", json::Value(nullptr),
       2'500'000},
      {R"({"command":"action","args":{"op":"limit","channel":"Stable","limit":-1}})",
       fail("invalid arguments for command \"action\": \"limit\" must be a number of 0 or more, found -1"),
       2'500'000},
      {R"({"command":"action","args":{"op":"limit","channel":"","limit":0}})", json::Value(nullptr), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Answer answer;
    bridge_.receive(c.message, reply_into(answer));
    ASSERT_TRUE(answer.result) << "answered before receive returns";
    EXPECT_EQ(text_of(*answer.result), text_of(c.answer));
    EXPECT_EQ(http::download_limit(), c.limit);
  }
  EXPECT_EQ(workers_.started, 0) << "work never ran";
}

TEST_F(BridgeTest, NotifyIsAnsweredAtOnceByWhatTheWindowShows) {
  const char* notice = R"({"command":"notify","args":{"title":"Игра обновлена до версии 1.1.0","body":"Версия"}})";
  Answer unknown;
  bridge_.receive(notice, reply_into(unknown));
  ASSERT_TRUE(unknown.result && !*unknown.result);
  EXPECT_EQ(unknown.result->error().text(), "command \"notify\" not found") << "until the window shows them";

  std::vector<std::string> shown;
  bool active = false;
  // What the handler returns becomes the reply: true when the notice was shown, false when the
  // window is active and nothing was.
  bridge_.on_notify([&](const Bridge::Notice& n) {
    if (!active) shown.push_back(n.title + " / " + n.body);
    return !active;
  });
  struct Case {
    const char* message;
    bool active;
    Result<json::Value> answer;
  };
  const Case cases[] = {
      {notice, false, json::Value(true)},
      {notice, true, json::Value(false)},
      {R"({"command":"notify","args":{"title":"Т"}})", false,
       fail("invalid arguments for command \"notify\": missing key \"body\"")},
      {R"({"command":"notify","args":{"title":1,"body":""}})", false,
       fail("invalid arguments for command \"notify\": \"title\" must be a string, found number")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Set before `receive`, because the handler reads it by reference during that call.
    active = c.active;
    Answer answer;
    bridge_.receive(c.message, reply_into(answer));
    ASSERT_TRUE(answer.result) << "answered before receive returns";
    EXPECT_EQ(text_of(*answer.result), text_of(c.answer));
  }
  // One entry from four rows: the second finds the window active, and the last two are refused
  // before the handler is called. With `active` false, they would have added entries had they
  // reached it.
  EXPECT_EQ(shown, std::vector<std::string>{"Игра обновлена до версии 1.1.0 / Версия"});
  EXPECT_EQ(workers_.started, 0) << "work never ran";
}

TEST_F(BridgeTest, FocusIsAnsweredAtOnceOnceTheWindowTakesIt) {
  const char* focus = R"({"command":"focus","args":{}})";
  Answer unknown;
  bridge_.receive(focus, reply_into(unknown));
  // Two separate conditions: a reply has come, and it is an error. Until a handler is set, the
  // command counts as unknown.
  ASSERT_TRUE(unknown.result && !*unknown.result);
  EXPECT_EQ(unknown.result->error().text(), "command \"focus\" not found");

  int taken = 0;
  bridge_.on_focus([&] { ++taken; });
  Answer answer;
  bridge_.receive(focus, reply_into(answer));
  ASSERT_TRUE(answer.result && *answer.result) << "answered before receive returns";
  EXPECT_EQ(**answer.result, json::Value(nullptr));
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(workers_.started, 0) << "work never ran";
}

TEST_F(BridgeTest, TheFolderChooserAnswersWhenThePlayerHasClosedIt) {
  const char* choose = R"({"command":"choose_folder","args":{"title":"Папка игры"}})";
  Answer unknown;
  bridge_.receive(choose, reply_into(unknown));
  ASSERT_TRUE(unknown.result && !*unknown.result);
  EXPECT_EQ(unknown.result->error().text(), "command \"choose_folder\" not found");

  std::vector<std::string> titles;
  std::function<void(std::optional<std::string>)> answer_later;
  bridge_.on_choose_folder([&](const std::string& title, std::function<void(std::optional<std::string>)> done) {
    titles.push_back(title);
    // Kept rather than called, as a chooser that is still open would do; the reply stays pending
    // until `answer_later` runs.
    answer_later = std::move(done);
  });
  Answer refused;
  bridge_.receive(R"({"command":"choose_folder","args":{"title":1}})", reply_into(refused));
  ASSERT_TRUE(refused.result && !*refused.result);
  EXPECT_EQ(refused.result->error().text(),
            "invalid arguments for command \"choose_folder\": \"title\" must be a string, found number");
  // A chosen path comes back as a string, and a chooser closed without a choice as null, which is
  // a success and not an error.
  for (const std::optional<std::string>& chosen : {std::optional<std::string>("/mnt/Игры"), std::optional<std::string>()}) {
    Answer answer;
    bridge_.receive(choose, reply_into(answer));
    EXPECT_FALSE(answer.result) << "open until the player closes it";
    // The reply runs inside this call, without passing through the window's queue, so the result
    // can be checked on the next line.
    answer_later(chosen);
    ASSERT_TRUE(answer.result && *answer.result);
    EXPECT_EQ(**answer.result, chosen ? json::Value(*chosen) : json::Value(nullptr));
  }
  // Two titles for three messages: the one whose title was a number never reached the handler.
  EXPECT_EQ(titles, (std::vector<std::string>{"Папка игры", "Папка игры"}));
  EXPECT_EQ(workers_.started, 0) << "work never ran";
}

TEST_F(BridgeTest, WorkRunsOnAWorkerAndItsEventsComeBeforeItsReply) {
  // Written on the worker without a lock and read after the reply has come through the window's
  // queue, whose mutex orders the two.
  std::vector<std::thread::id> opened_on;
  opened_.on_open = [&] {
    opened_on.push_back(std::this_thread::get_id());
    for (int n = 1; n <= 3; ++n) ASSERT_TRUE(app_.emit("opened", json::Value{{"n", n}}));
  };
  std::vector<std::pair<ActionCall, Result<json::Value>>> answered;
  // Called for failed operations as well as successful ones, and after the page's own reply, as
  // the end of `seen_` shows.
  bridge_.on_answered([&](const ActionCall& call, const Result<json::Value>& result) {
    answered.emplace_back(call, result);
    seen_.push_back("answered");
  });

  Answer site, channel;
  bridge_.receive(R"({"command":"action","args":{"op":"site","channel":"stable"}})", reply_into(site));
  // Holds even if the worker has already finished: its reply waits in the queue until `run_until`
  // runs it on this thread.
  EXPECT_FALSE(site.result) << "not answered on the spot";
  ASSERT_TRUE(window_.run_until([&] { return site.result.has_value(); }));
  ASSERT_TRUE(*site.result) << site.result->error().text();
  EXPECT_EQ(**site.result, snapshot_now());
  EXPECT_EQ(site.thread, window_.id);
  ASSERT_EQ(opened_on.size(), 1u);
  EXPECT_NE(opened_on[0], window_.id) << "work ran on a worker";
  EXPECT_EQ(seen_,
            (std::vector<std::string>{"window.__voskelinEvent(\"opened\",{\"n\":1})",
                                      "window.__voskelinEvent(\"opened\",{\"n\":2})",
                                      "window.__voskelinEvent(\"opened\",{\"n\":3})", "reply", "answered"}));

  bridge_.receive(R"({"command":"action","args":{"op":"local","channel":"Stable"}})", reply_into(channel));
  ASSERT_TRUE(window_.run_until([&] { return channel.result.has_value(); }));
  ASSERT_FALSE(*channel.result);
  EXPECT_EQ(channel.result->error().text(), "Неизвестный канал");
  // `run_until` stops right after the posted function that sets the result, so the handler must
  // have run within that same function.
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[1].first.op, "local");
  EXPECT_EQ(answered[1].first.channel, "Stable");
  EXPECT_FALSE(bridge_.running());
}

TEST_F(BridgeTest, AnOperationThatEndsAbnormallyIsRejectedWithItsDescription) {
  // Thrown on the worker, where an exception leaving the thread's function would end the process;
  // the bridge has to catch it and reply with its `what()`.
  opened_.on_open = [] { throw std::runtime_error("the handler broke down"); };
  Answer answer;
  bridge_.receive(R"({"command":"action","args":{"op":"news","channel":"stable"}})", reply_into(answer));
  ASSERT_TRUE(window_.run_until([&] { return answer.result.has_value(); }));
  ASSERT_FALSE(*answer.result);
  EXPECT_EQ(answer.result->error().text(), "the handler broke down");
}

TEST_F(BridgeTest, AJobThatCannotStartIsRejected) {
  workers_.refuse = true;
  Answer answer;
  bridge_.receive(R"({"command":"action","args":{"op":"local","channel":"stable"}})", reply_into(answer));
  // No `run_until` here: when the spawn fails, the reply comes before `receive` returns.
  ASSERT_TRUE(answer.result);
  ASSERT_FALSE(*answer.result);
  EXPECT_EQ(answer.result->error().text(), "no thread for the job");
  EXPECT_FALSE(bridge_.running());
}

TEST_F(BridgeTest, AfterCloseNothingReachesThePageAndTheReplyIsReleasedOnTheWindowThread) {
  hold();
  // A default id stands for no thread, so it doubles as "not released yet".
  std::thread::id released_on;
  auto guard = std::make_shared<DestroyedOn>(&released_on);
  bool replied = false;
  bridge_.receive(R"({"command":"action","args":{"op":"site","channel":"stable"}})",
                  [guard = std::move(guard), &replied](const Result<json::Value>&) { replied = true; });
  // Makes sure the operation is under way before the window closes; otherwise `close` could come
  // before the work had begun.
  ASSERT_TRUE(await_held());
  EXPECT_TRUE(bridge_.running());

  bridge_.close();
  EXPECT_TRUE(bridge_.running()) << "the operation goes on after the window has closed";
  // Emitting still succeeds after `close`; the event simply produces no script.
  ASSERT_TRUE(app_.emit("late", nullptr));
  release();
  // Both are awaited: the operation's end and the destruction of the reply, which owns `guard`
  // since the move.
  ASSERT_TRUE(window_.run_until([&] { return !bridge_.running() && released_on != std::thread::id(); }));
  // With nothing left in the queue, no later function could still add to `seen_`, so the checks
  // below are final.
  EXPECT_TRUE(window_.idle());
  EXPECT_FALSE(replied);
  EXPECT_EQ(seen_.size(), 0u) << "no event and no reply after close";
  EXPECT_EQ(released_on, window_.id);
}

// "pause" from the page while an object arrives at two bytes a second: the apply's request
// in flight ends, the apply answers with the pause at once, and the next one resumes.
TEST_F(BridgeTest, PauseEndsAnApplyWhoseDownloadArrivesSlowly) {
  using namespace std::chrono_literals;
  test::Publisher pub(dir_ / "server");
  Release release = pub.publish("1.0.0", {{test::kGame, test::noise(1, 2 << 20)}, {"a/first", test::noise(2, 5000)},
                                          {"b/second", test::noise(3, 7000)}});
  app_.settings.release_url = pub.server().base();
  app_.settings.release_key = pub.key().public_hex();
  // The fault below is aimed at `files[1]`, so the order of the release's files is checked first.
  ASSERT_EQ(release.files[1].path, "b/second");
  // At two bytes a second, even 240 bytes take the 120 seconds of `kPatience`, so the apply cannot
  // end in time by finishing its download.
  pub.server().fault({.kind = test::Fault::throttle, .at = 2, .stall_for = 1000ms,
                      .path_contains = release.files[1].objects[0].hash.str()});
  Answer apply, pause;
  bridge_.receive(R"({"command":"action","args":{"op":"apply","channel":"stable"}})", reply_into(apply));
  // The first file is staged; the second one crawls.
  const fs::path first = dir_ / "data/games/stable/.1.0.0.partial/a/first";
  // While the file is missing, `file_size` returns the largest value and sets `ec`, so the size
  // test alone would end the loop; `|| ec` keeps it waiting. 5000 is the full size of a/first.
  std::error_code ec;
  for (auto deadline = std::chrono::steady_clock::now() + kPatience;
       fs::file_size(first, ec) < 5000 || ec;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  // Answered on this thread while the worker is still inside the apply.
  bridge_.receive(R"({"command":"action","args":{"op":"pause","channel":"stable"}})", reply_into(pause));
  ASSERT_TRUE(pause.result && *pause.result);
  ASSERT_TRUE(window_.run_until([&] { return apply.result.has_value(); })) << "apply still runs after pause";
  ASSERT_FALSE(*apply.result);
  EXPECT_EQ(apply.result->error().text(), "На паузе. Загрузка продолжится с сохранённого блока.");

  pub.server().clear_fault();
  Answer again;
  // No separate command lifts the pause; a new apply is enough to resume.
  bridge_.receive(R"({"command":"action","args":{"op":"apply","channel":"stable"}})", reply_into(again));
  ASSERT_TRUE(window_.run_until([&] { return again.result.has_value(); }));
  ASSERT_TRUE(*again.result) << again.result->error().text();
  EXPECT_EQ((**again.result)["installed"], true);
  // The executable, whose object is the largest, was staged before the first file.
  EXPECT_EQ((**again.result)["downloaded"], 7000) << "the first files stay";
}

}  // namespace
}  // namespace vk
