#include "main/progress.h"

#include "main/action.h"

namespace vk {

Reporter progress_reporter(const App& app, std::function<std::chrono::steady_clock::time_point()> now) {
  using namespace std::chrono_literals;
  // Two seconds back, so that the first record is always sent.
  std::chrono::steady_clock::time_point last = now() - 2s;
  return [&app, now = std::move(now), last](const Progress& progress) mutable -> Result<void> {
    if (PAUSED.load(std::memory_order_relaxed)) return std::unexpected(PAUSED.error());
    std::chrono::steady_clock::time_point at = now();
    // During the final check everything is in place: its own bytes say when it ends.
    if (at - last <= 120ms && progress.verified.value_or(progress.done) != progress.total) return {};
    VK_TRY(app.emit("progress", progress.to_json()));
    last = at;
    return {};
  };
}

}  // namespace vk
