// How long a refused request waits, and how many requests a refusing server is given at once.
#include "lib/backoff.h"

#include <gtest/gtest.h>

#include <thread>

namespace vk {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(RetryAfter, SecondsOrAnHttpDate) {
  // Sun, 06 Nov 1994 08:49:37 GMT.
  const system_clock::time_point now = sys_days(1994y / November / 6) + 8h + 49min + 37s;
  struct Case {
    const char* value;
    std::optional<milliseconds> wait;
  } cases[] = {
      {"0", 0ms},
      {"5", 5s},
      {"120", 120s},
      {"Sun, 06 Nov 1994 08:49:47 GMT", 10s},
      {"Mon, 07 Nov 1994 08:49:37 GMT", 24h},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0ms},
      {"Sat, 05 Nov 1994 08:49:37 GMT", 0ms},  // passed
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {" 5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_after(c.value, now), c.wait) << c.value;
}

TEST(Retries, TheServersWaitCappedElseADoublingBackOffHalfOfItAtRandom) {
  const Retries retries{.attempts = 5, .base = 100ms, .most = 1s};
  EXPECT_EQ(retries.wait(1, "3"), 1s);
  EXPECT_EQ(retries.wait(1, "0"), 0ms);
  struct Case {
    int refusal;
    std::optional<std::string_view> header;
    milliseconds least, most;
  } cases[] = {
      {1, std::nullopt, 50ms, 100ms}, {2, std::nullopt, 100ms, 200ms}, {3, "soon", 200ms, 400ms},
      {5, std::nullopt, 500ms, 1s},   {40, std::nullopt, 500ms, 1s},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 50; ++i) {
      auto wait = retries.wait(c.refusal, c.header);
      EXPECT_GE(wait, c.least) << c.refusal;
      EXPECT_LE(wait, c.most) << c.refusal;
    }
  }
}

TEST(Gate, LowersToTheOthersInFlightAtARefusalAndGrowsByOneAfterAsManyAnswers) {
  Gate gate;
  const Stops none{nullptr, nullptr};
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(gate.enter(none));
  EXPECT_EQ(gate.limit(), SIZE_MAX);
  // Each refusal of a burst lowers the limit to the requests still in flight beside it.
  for (std::size_t expected : {7u, 6u, 5u}) {
    gate.refused();
    gate.leave();
    EXPECT_EQ(gate.limit(), expected);
  }
  for (int i = 0; i < 4; ++i) gate.leave();
  // The one left refused: one, never less.
  gate.refused();
  gate.leave();
  EXPECT_EQ(gate.limit(), 1u);
  // One answer raises 1 to 2, two more 2 to 3; a refusal in between starts the count again.
  for (std::size_t expected : {2u, 2u, 3u}) {
    ASSERT_TRUE(gate.enter(none));
    gate.answered();
    gate.leave();
    EXPECT_EQ(gate.limit(), expected);
  }
  ASSERT_TRUE(gate.enter(none));
  ASSERT_TRUE(gate.enter(none));
  gate.refused();
  gate.leave();
  gate.leave();
  EXPECT_EQ(gate.limit(), 1u);
}

TEST(Gate, AStopEndsTheWaitForAPlaceAndTheNextInLineGetsIt) {
  Gate gate;
  const Stops none{nullptr, nullptr};
  ASSERT_TRUE(gate.enter(none));
  gate.refused();  // one in flight: the limit is one
  Stop stop("cancelled");
  Result<void> stopped = fail("not run"), next = fail("not run");
  std::thread waiting([&] { stopped = gate.enter({&stop, nullptr}); });
  // The stopped one was in line first; the one behind it gets the place once it is given back.
  stop.store(true);
  waiting.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "cancelled");
  std::thread behind([&] { next = gate.enter(none); });
  gate.leave();
  behind.join();
  EXPECT_TRUE(next);
  EXPECT_EQ(gate.in_flight(), 1u);
}

}  // namespace
}  // namespace vk
