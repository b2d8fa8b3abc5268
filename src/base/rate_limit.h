// A byte budget shared by threads: at most a given number of bytes a second pass in all, however
// many readers draw from it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vk {

// Thread-safe. Without a rate (the start, or 0) nothing waits.
class RateLimit {
 public:
  // Bytes a second; 0: no limit. Takes effect at once, also for readers that wait now: what
  // they still owe is paid at the new rate.
  void set(std::uint64_t bytes_per_second);
  std::uint64_t rate() const;
  // The most bytes worth reading before the next take(): a twentieth of a second's worth at the
  // current rate (at least one byte); SIZE_MAX without a limit.
  std::size_t quantum() const;
  // Accounts for `n` bytes that a reader has just received: waits until the bytes taken before
  // have had their time at the rate. False, without taking them, as soon as `stopped` says so
  // (it is asked at least every 100 ms while waiting).
  bool take(std::size_t n, const std::function<bool()>& stopped = nullptr);

 private:
  using Clock = std::chrono::steady_clock;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t rate_ = 0;
  Clock::time_point free_at_{};  // when everything taken so far has had its time
};

}  // namespace vk
