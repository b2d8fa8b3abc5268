// The thread pool and the ordered first error of parallel work.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/first_error.h"
#include "base/pool.h"

namespace vk {
namespace {

// Threads that wait until `count` of them have arrived. Not std::latch: the atomic waits of
// mingw-w64's libstdc++ were seen to miss their wake-up under Wine.
class Meeting {
 public:
  explicit Meeting(std::size_t count) : left_(count) {}
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--left_ == 0) all_.notify_all();
    all_.wait(lock, [&] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  std::size_t left_;
};

// Tasks that can only end together need as many threads at once: the pool starts them.
TEST(Pool, RunsAsManyTasksAtOnceAsItHasThreads) {
  for (std::size_t threads : {1, 2, 5}) {
    Pool pool(threads);
    Meeting all(threads);
    std::atomic<std::size_t> done{0};
    for (std::size_t i = 0; i < threads; ++i) {
      pool.submit([&] {
        all.arrive_and_wait();
        ++done;
      });
    }
    pool.wait();
    EXPECT_EQ(done.load(), threads) << threads;
    EXPECT_EQ(pool.size(), threads);
  }
}

TEST(Pool, OneThreadRunsTasksInOrderAndWaitCoversTasksSubmittedByTasks) {
  Pool pool(1);
  std::vector<int> order;  // only the pool's one thread writes it
  for (int i = 0; i < 50; ++i) {
    pool.submit([&, i] {
      order.push_back(i);
      if (i == 49) pool.submit([&] { order.push_back(50); });
    });
  }
  pool.wait();
  ASSERT_EQ(order.size(), 51u);
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(Pool, DestructionRunsEverySubmittedTask) {
  std::atomic<int> done{0};
  {
    Pool pool(3);
    for (int i = 0; i < 200; ++i) pool.submit([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 200);
}

TEST(FirstError, TheLowestFailedItemWinsWhateverTheOrderOfArrival) {
  struct Case {
    const char* name;
    std::vector<std::size_t> failures;  // in order of arrival
    std::size_t first;
  } cases[] = {
      {"in order", {2, 5, 7}, 2},
      {"reversed", {7, 5, 2}, 2},
      {"same item twice keeps the first error", {4, 4}, 4},
      {"one", {0}, 0},
  };
  for (const auto& c : cases) {
    FirstError failed;
    std::vector<int> arrivals(10, 0);
    for (std::size_t index : c.failures) {
      failed.fail(index, Error("item " + std::to_string(index) + " #" + std::to_string(++arrivals[index])));
    }
    EXPECT_EQ(failed.first(), c.first) << c.name;
    EXPECT_TRUE(failed.needed(c.first)) << c.name;
    EXPECT_FALSE(failed.needed(c.first + 1)) << c.name;
    auto result = std::move(failed).result();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), "item " + std::to_string(c.first) + " #1") << c.name;
  }
  FirstError none;
  EXPECT_FALSE(none.first());
  EXPECT_TRUE(none.needed(1000));
  EXPECT_TRUE(std::move(none).result());
}

// Items spread over threads, every third failing from item 30 on: the result is item 30's, as
// in a run one item after another, and no item after a known failure is started.
TEST(FirstError, ParallelItemsEndAsARunInOrderWould) {
  constexpr std::size_t kItems = 300;
  FirstError failed;
  std::atomic<std::size_t> next{0};
  std::vector<std::atomic<bool>> ran(kItems);
  {
    Pool pool(6);
    for (int t = 0; t < 6; ++t) {
      pool.submit([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < kItems;) {
          if (!failed.needed(i)) continue;
          ran[i] = true;
          if (i >= 30 && i % 3 == 0) failed.fail(i, Error("item " + std::to_string(i)));
        }
      });
    }
  }
  for (std::size_t i = 0; i <= 30; ++i) EXPECT_TRUE(ran[i]) << i;
  auto result = std::move(failed).result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "item 30");
}

}  // namespace
}  // namespace vk
