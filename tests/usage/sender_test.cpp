// Recording usage messages and delivering them to a real collector on 127.0.0.1: the answers,
// the limits of the queue, switching off mid-request and one sender at a time.
#include "usage/sender.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "tests/support/collector_server.h"
#include "tests/support/temp_dir.h"
#include "usage/store.h"

namespace vk::usage {
namespace {

namespace fs = std::filesystem;

// Queues usage messages in a store file, lets the background sender post them to a local
// collector, and checks both ends: what the store still holds and what arrived. send_event records
// a message and starts a sender if none runs; wait_idle then polls until that sender is done,
// after which the queue can be judged. The tests load and save records under store_lock because
// the sender works on the same file. Holding the collector keeps a request open, which lets a test
// look at the store or switch statistics off in the middle of it.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Waits (at most 30 s) until no sender thread runs.
bool wait_idle() {
  // The steady clock keeps the limit at 30 seconds even if the system time is changed meanwhile.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sending()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// How many threads of this process carry `name`.
int threads_named(const std::string& name) {
  int count = 0;
  // Linux lists each thread of the process here, with its name in `comm`. A thread that ends
  // between the listing and the read yields an empty text, which matches no name that is asked
  // for.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) ++count;
  }
  return count;
}

// Identifies the file itself: a replacement by rename gets a new one.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

Message message(std::string client, std::string id, std::uint64_t at) {
  // Only client, id and time vary between tests; the rest is a plain play message without a label.
  return Message{std::move(client), std::move(id), at, "play", "linux", "1.0.0", 0, 0, ""};
}

class SenderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // No sender may outlive the test's folder.
    collector.release();
    EXPECT_TRUE(wait_idle());
  }

  std::optional<Record> stored() {
    // Takes the store lock itself, so it is called only where the caller holds no guard.
    std::lock_guard guard(store_lock());
    return load(store);
  }
  // Switches statistics on and queues `count` fresh messages directly.
  Record on_with(std::size_t count) {
    EXPECT_TRUE(opt_in(store, true).has_value());
    // Taken after opt_in has returned and kept from load to save, so no sender can change the
    // queue in between.
    std::lock_guard guard(store_lock());
    Record record = *load(store);
    for (std::size_t i = 0; i < count; ++i) {
      record.pending.push_back(message(record.client, fmt_id(i), now_seconds()));
    }
    EXPECT_TRUE(save(store, record).has_value());
    return record;
  }
  static std::string fmt_id(std::size_t i) {
    std::string id = std::to_string(i);
    // Pads to 32 characters, the length of a real id: 7 becomes 31 zeros and a 7. With equal
    // lengths, searching a body for one id can't hit part of another.
    return std::string(32 - id.size(), '0') + id;
  }
  void event(std::string_view kind = "play", std::string_view label = "") {
    send_event(store, collector.site_url(), {.kind = kind, .version = "1.2.3", .label = label});
  }

  test::TempDir dir;
  fs::path store = dir / "usage.json";
  test::Collector collector;
};

TEST_F(SenderTest, OffRecordsNothingAndStartsNoSender) {
  // Nobody has opted in, so there is no store yet, and an event must not create one.
  event();
  EXPECT_FALSE(fs::exists(store));
  EXPECT_FALSE(sending());
  // A damaged store counts as off and stays as it is.
  test::write_file(store, "{\"client\":\"x\"}");
  event();
  EXPECT_FALSE(sending());
  EXPECT_EQ(test::read_file(store), "{\"client\":\"x\"}");
  EXPECT_TRUE(collector.received().empty());
}

TEST_F(SenderTest, RecordsAndDeliversOneMessageInItsExactForm) {
  ASSERT_TRUE(opt_in(store, true).has_value());
  std::string client = stored()->client;
  // Must come before the event; otherwise the answer could arrive and empty the queue before the
  // test looks at it.
  collector.hold();
  // The times taken before and after enclose the moment of recording, so the message's time can be
  // checked without a fixed clock.
  std::uint64_t before = now_seconds();
  send_event(store, collector.site_url(),
             {.kind = "play_error", .version = "1.2.3", .elapsed = 100000, .amount = 7, .label = "crash"});
  std::uint64_t after = now_seconds();
  ASSERT_TRUE(collector.wait_for(1));

  // While the request is out the message is still queued, and the store lock is free.
  auto queued = stored();
  ASSERT_TRUE(queued.has_value());
  ASSERT_EQ(queued->pending.size(), 1u);
  const Message& m = queued->pending[0];
  EXPECT_EQ(m.client, client);
  EXPECT_EQ(m.id.size(), 32u);
  EXPECT_EQ(m.id.find_first_not_of("0123456789abcdef"), std::string::npos) << m.id;
  EXPECT_NE(m.id, client);
  EXPECT_GE(m.at, before);
  EXPECT_LE(m.at, after);
  EXPECT_EQ(m.kind, "play_error");
  EXPECT_EQ(m.os, "linux");
  EXPECT_EQ(m.version, "1.2.3");
  // The 100000 given above is cut to 86400, the number of seconds in a day, and the body sent
  // below carries the same value.
  EXPECT_EQ(m.elapsed, 86400u);
  EXPECT_EQ(m.amount, 7u);
  EXPECT_EQ(m.label, "crash");
  EXPECT_EQ(threads_named("stats"), 1);
  EXPECT_TRUE(sending());

  auto got = collector.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/measure");
  EXPECT_EQ(got[0].content_type, "application/json");
  // Compared as text, so the order of the keys and the absence of spaces are fixed too. The id and
  // the time come from the stored message, which ties the request to the queue entry.
  EXPECT_EQ(got[0].body, R"({"client":")" + client + R"(","id":")" + m.id + R"(","at":)" + std::to_string(m.at) +
                             R"(,"kind":"play_error","os":"linux","version":"1.2.3","elapsed":86400,"amount":7,)"
                             R"("label":"crash"})");

  collector.release();
  ASSERT_TRUE(wait_idle());
  auto delivered = stored();
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->client, client);
  EXPECT_TRUE(delivered->pending.empty());
  // The thread ends just after clearing its flag.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (threads_named("stats") != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(threads_named("stats"), 0);
}

TEST_F(SenderTest, AnswersDecideWhatLeavesTheQueue) {
  struct Case {
    const char* name;
    int status;  // 0: nobody listens
    // Four messages are waiting: three put in directly and one from send_event. An answer of 204
    // or 400 removes its message and the next one follows; 500 or 301 ends the run after one
    // request with all four kept.
    std::size_t requests;
    std::size_t left;
  } cases[] = {
      {"204 accepted", 204, 4, 0},
      {"400 refused", 400, 4, 0},
      {"500 unavailable", 500, 1, 4},
      {"301 not followed", 301, 1, 4},
      {"no collector", 0, 0, 4},
  };
  for (const auto& c : cases) {
    test::TempDir folder;
    fs::path path = folder / "usage.json";
    std::optional<test::Collector> server;
    server.emplace();
    std::string site = server->site_url();
    if (c.status == 0) {
      // The address was read before, so it now points to a port on which this collector no longer
      // listens.
      server.reset();
    } else {
      server->answer(c.status);
    }
    ASSERT_TRUE(opt_in(path, true).has_value());
    {
      std::lock_guard guard(store_lock());
      Record record = *load(path);
      for (std::size_t i = 0; i < 3; ++i) record.pending.push_back(message(record.client, fmt_id(i), now_seconds()));
      ASSERT_TRUE(save(path, record).has_value());
    }
    send_event(path, site, {.kind = "play", .version = "1.2.3"});
    ASSERT_TRUE(wait_idle()) << c.name;
    std::lock_guard guard(store_lock());
    auto record = load(path);
    ASSERT_TRUE(record.has_value()) << c.name;
    EXPECT_EQ(record->pending.size(), c.left) << c.name;
    if (!server) continue;
    auto got = server->received();
    ASSERT_EQ(got.size(), c.requests) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].path, "/measure") << c.name;
      // Oldest first, one after another.
      if (i < 3) {
        EXPECT_NE(got[i].body.find(fmt_id(i)), std::string::npos) << c.name << " request " << i;
      }
    }
  }
}

TEST_F(SenderTest, AStalledCollectorEndsTheRunAfterTheRequestLimit) {
  collector.hold();
  on_with(0);
  event();
  ASSERT_TRUE(collector.wait_for(1));
  // As wait_idle gives up after 30 seconds, this also demands that the limit of one request is
  // shorter than that.
  ASSERT_TRUE(wait_idle());  // the request gives up on its own while the collector still holds it
  auto record = stored();
  ASSERT_TRUE(record.has_value());
  // A request without an answer counts as undelivered, so the message waits for the next run.
  EXPECT_EQ(record->pending.size(), 1u);
}

TEST_F(SenderTest, TrimDropsOldAndFutureMessagesAndKeepsRoomForOne) {
  const std::uint64_t now = 2'000'000'000;
  // A week is 604800 seconds. A message exactly that far from now, in either direction, is
  // dropped, and one a second nearer stays.
  std::vector<Message> pending = {
      message("c", "week-old", now - 604800),     message("c", "almost-week-old", now - 604799),
      message("c", "week-ahead", now + 604800),   message("c", "almost-week-ahead", now + 604799),
      message("c", "now", now),
  };
  trim(pending, now);
  std::vector<std::string> ids;
  for (const auto& m : pending) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"almost-week-old", "almost-week-ahead", "now"}));

  struct Case {
    std::size_t before;
    std::size_t after;
  } cases[] = {{95, 95}, {96, 95}, {97, 95}, {200, 95}};
  for (const auto& c : cases) {
    std::vector<Message> many;
    for (std::size_t i = 0; i < c.before; ++i) many.push_back(message("c", fmt_id(i), now));
    trim(many, now);
    ASSERT_EQ(many.size(), c.after) << c.before;
    EXPECT_EQ(many.back().id, fmt_id(c.before - 1)) << c.before;  // the oldest go first
  }
}

TEST_F(SenderTest, RecordingKeepsAtMost96AndDropsStaleMessages) {
  // With 500 as the answer, changes in the queue's length come from recording alone.
  collector.answer(500);  // nothing leaves the queue
  Record record = on_with(96);
  {
    std::lock_guard guard(store_lock());
    Record changed = *load(store);
    // Messages 5 and 6 lie 30 days off, beyond the week on either side; message 7 is a day old and
    // must survive.
    changed.pending[5].at = now_seconds() - 30 * 86400;
    changed.pending[6].at = now_seconds() + 30 * 86400;
    changed.pending[7].at = now_seconds() - 86400;
    ASSERT_TRUE(save(store, changed).has_value());
  }
  event();
  ASSERT_TRUE(wait_idle());
  auto after = stored();
  ASSERT_TRUE(after.has_value());
  // 94 survive the age limit, so nothing more is dropped; the new one is last.
  ASSERT_EQ(after->pending.size(), 95u);
  // Messages 0 to 4 are still in front, so 7 moves up into the place of the dropped 5.
  EXPECT_EQ(after->pending[5].id, fmt_id(7));
  EXPECT_EQ(after->pending.back().kind, "play");

  // The first event fills the queue from 95 to 96. The second and the third each push out the
  // oldest message to make room, first 0 and then 1.
  for (int i = 0; i < 3; ++i) event();
  ASSERT_TRUE(wait_idle());
  after = stored();
  ASSERT_EQ(after->pending.size(), 96u);
  EXPECT_EQ(after->pending[0].id, fmt_id(2));  // 0 and 1 were the oldest
}

TEST_F(SenderTest, SwitchingOffDuringARequestLeavesTheStoreAlone) {
  struct Case {
    const char* name;
    bool on_again;
  } cases[] = {{"off", false}, {"off and on again", true}};
  for (const auto& c : cases) {
    // Switching off first removes the store of the previous round, so each case starts with an
    // empty queue.
    ASSERT_TRUE(opt_in(store, false).has_value());
    on_with(0);
    // The collector serves both rounds, so its requests are counted from here and not from zero.
    std::size_t seen = collector.received().size();
    collector.hold();
    event();
    ASSERT_TRUE(collector.wait_for(seen + 1)) << c.name;
    ASSERT_TRUE(opt_in(store, false).has_value()) << c.name;
    std::string fresh;
    ino_t inode = 0;
    if (c.on_again) {
      // Creates a new store while the old request is still out. The sender that finishes
      // afterwards belongs to the old one and must not write its queue over this.
      ASSERT_TRUE(opt_in(store, true).has_value()) << c.name;
      fresh = test::read_file(store);
      inode = inode_of(store);
    }
    collector.release();
    ASSERT_TRUE(wait_idle()) << c.name;
    if (c.on_again) {
      // Not even rewritten with the same bytes.
      EXPECT_EQ(test::read_file(store), fresh) << c.name;
      // A save that replaces the file by rename would show here even if the content came out the
      // same.
      EXPECT_EQ(inode_of(store), inode) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(store)) << c.name;
    }
    // After the switch-off the sender must end with the request it had open and not start another.
    EXPECT_EQ(collector.received().size(), seen + 1) << c.name;
  }
}

TEST_F(SenderTest, ManyEventsFromSeveralThreadsStartOneSenderAtATime) {
  ASSERT_TRUE(opt_in(store, true).has_value());
  collector.delay(std::chrono::milliseconds(2));  // two senders at once would overlap
  constexpr int kThreads = 8, kEach = 10;  // 80 stay below the queue limit
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) event("play", fmt::format("t{}-{}", t, i));
    });
  }
  for (auto& t : threads) t.join();
  // A message recorded just as a sender finished waits for the next event.
  for (int round = 0; round < 20; ++round) {
    // Each round waits for the running sender and then sends one more event if something is left,
    // which starts a sender for the rest. The limit of 20 rounds keeps a queue that never empties
    // from hanging the test.
    ASSERT_TRUE(wait_idle());
    if (stored()->pending.empty()) break;
    event("flush");
  }
  EXPECT_TRUE(stored()->pending.empty());
  EXPECT_EQ(collector.most_at_once(), 1u);

  // Every message arrived, and none twice: each was removed before the next run read the queue.
  std::set<std::string> labels, ids;
  for (const auto& r : collector.received()) {
    auto body = json::parse(r.body);
    ASSERT_TRUE(body.has_value()) << r.body;
    // insert reports false for an id already in the set, so a message delivered twice fails here.
    EXPECT_TRUE(ids.insert((*body)["id"].get<std::string>()).second) << r.body;
    // The flush events carry no label and their bodies may lack the key, so only labelled messages
    // count towards the 80 expected below.
    if (body->contains("label")) labels.insert((*body)["label"].get<std::string>());
  }
  EXPECT_EQ(labels.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace vk::usage
