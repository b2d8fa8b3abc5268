// The monotonic clock as a value, so that tests can make time pass at their own pace.
#pragma once
#include <chrono>
#include <functional>

namespace vk {

// The current time of the monotonic clock: std::chrono::steady_clock::now, unless a test gives
// another.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

}  // namespace vk
