// A small pool of threads for work that runs beside the thread that hands it out.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vk {

// Runs submitted tasks on up to `threads` threads of its own, in order of submission. A thread
// is started when a task arrives and none is idle, so a pool never runs fewer tasks at once
// than it could; tasks may block (on each other too, as long as fewer than `threads` wait).
// Thread-safe. Destruction runs every task already submitted, then joins the threads.
class Pool {
 public:
  explicit Pool(std::size_t threads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The most threads the pool runs.
  std::size_t size() const { return limit_; }
  // Throws std::system_error only when the pool has no thread and cannot start one; the task is
  // then not queued. With threads but no room for another, the task waits for one of them.
  void submit(std::function<void()> task);
  // Returns once every task submitted so far, and every task those submitted, has run.
  void wait();

 private:
  void run();

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable work_, idle_;
  std::deque<std::function<void()>> tasks_;
  std::size_t waiting_ = 0;  // threads waiting for a task
  std::size_t running_ = 0;  // tasks being run
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vk
