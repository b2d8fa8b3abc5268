#include "base/pool.h"

#include <algorithm>
#include <system_error>

namespace vk {

Pool::Pool(std::size_t threads) : limit_(std::max<std::size_t>(threads, 1)) {}

Pool::~Pool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void Pool::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  // Each queued task has a waiting thread of its own, or gets a new one while there is room.
  if (tasks_.size() > waiting_ && threads_.size() < limit_) {
    try {
      threads_.emplace_back([this] { run(); });
      return;
    } catch (const std::system_error&) {
      // Out of threads: the ones there are run the task later. Without any, nothing would.
      if (threads_.empty()) {
        tasks_.pop_back();
        throw;
      }
    }
  }
  work_.notify_one();
}

void Pool::wait() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return tasks_.empty() && running_ == 0; });
}

void Pool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++waiting_;
    work_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
    --waiting_;
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // whatever the task holds goes before wait() returns
    lock.lock();
    --running_;
    if (tasks_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace vk
