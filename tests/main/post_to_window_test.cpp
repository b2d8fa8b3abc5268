// Functions posted to the window's thread run on the thread that runs its loop, in order, and
// never in the thread that posts them, also while no thread runs the loop (as during the wait
// for the web engine after the window has closed).
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "main/shell.h"

namespace vk {
namespace {

// Runs the default main loop on this thread until `done` holds, within a bound.
template <class Done>
bool iterate_until(Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::yield();
  }
  return true;
}

TEST(PostToWindow, RunsOnTheLoopsThreadInOrderNeverInThePoster) {
  constexpr int kCount = 200;
  std::vector<std::pair<int, std::thread::id>> ran;  // the loop's thread only
  std::atomic<int> done{0};
  std::thread worker([&] {
    for (int n = 0; n < kCount; ++n) {
      post_to_window([&, n] {
        ran.emplace_back(n, std::this_thread::get_id());
        done.fetch_add(1);
      });
    }
  });
  worker.join();
  EXPECT_EQ(done.load(), 0) << "nothing ran while no thread ran the loop";
  ASSERT_TRUE(iterate_until([&] { return done.load() == kCount; }));
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kCount));
  for (int n = 0; n < kCount; ++n) {
    EXPECT_EQ(ran[n].first, n);
    EXPECT_EQ(ran[n].second, std::this_thread::get_id());
  }
}

TEST(PostToWindow, PostedFromTheLoopsThreadItRunsLater) {
  bool ran = false;
  post_to_window([&] { ran = true; });
  EXPECT_FALSE(ran);
  ASSERT_TRUE(iterate_until([&] { return ran; }));
}

}  // namespace
}  // namespace vk
