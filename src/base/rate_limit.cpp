#include "base/rate_limit.h"

#include <algorithm>
#include <limits>

namespace vk {
namespace {

using namespace std::chrono_literals;

// An idle reader may save up this much time at the rate, so that a short pause (a disk flush)
// does not lower the rate it gets overall. With the read of one quantum ahead of its wait, it is
// what a one-second window may carry beyond the rate: a tenth.
constexpr auto kBurst = 50ms;

std::chrono::steady_clock::duration time_of(double bytes, std::uint64_t rate) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(bytes / static_cast<double>(rate)));
}

}  // namespace

void RateLimit::set(std::uint64_t bytes_per_second) {
  {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    if (rate_ != 0 && bytes_per_second != 0 && free_at_ > now) {
      // The bytes still owed at the old rate, paid at the new one.
      double owed = std::chrono::duration<double>(free_at_ - now).count() * static_cast<double>(rate_);
      free_at_ = now + time_of(owed, bytes_per_second);
    } else if (rate_ == 0) {
      free_at_ = now;
    }
    rate_ = bytes_per_second;
  }
  changed_.notify_all();
}

std::uint64_t RateLimit::rate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

std::size_t RateLimit::quantum() const {
  std::lock_guard lock(mutex_);
  if (rate_ == 0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(std::max<std::uint64_t>(rate_ / 20, 1));
}

bool RateLimit::take(std::size_t n, const std::function<bool()>& stopped) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (rate_ == 0) return true;
    auto now = Clock::now();
    if (free_at_ <= now) {
      free_at_ = std::max(free_at_, now - kBurst) + time_of(static_cast<double>(n), rate_);
      return true;
    }
    if (stopped && stopped()) return false;
    changed_.wait_until(lock, std::min(free_at_, now + 100ms));
  }
}

}  // namespace vk
