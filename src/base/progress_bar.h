// A one-line progress bar for a terminal: phase, bar, percentage, MiB done of the total, speed
// and time left, redrawn in place.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace vk {

// The bar's text, without a line end: "Загружаем [######------] 25%  1.0 / 4.0 MiB  2.0 MiB/s
// 0:02 left". An empty phase is left out; a speed of nullopt or 0 shows no speed and "--:--".
std::string progress_line(std::string_view phase, std::uint64_t done, std::uint64_t total,
                          std::optional<double> bytes_per_second);

// Draws progress_line on `out`, over the previous one. Not thread-safe.
class ProgressBar {
 public:
  explicit ProgressBar(std::FILE* out, MonotonicClock now = std::chrono::steady_clock::now);
  ~ProgressBar() { finish(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Redraws at most ten times a second, and always when `done` reaches `total` or the phase
  // changes. The speed counts the bytes done since the first update.
  void update(std::string_view phase, std::uint64_t done, std::uint64_t total);
  // Ends the line when one was drawn, so that what follows starts on a line of its own.
  void finish();

 private:
  std::FILE* out_;
  MonotonicClock now_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>>
      first_;  // when, and done then
  std::chrono::steady_clock::time_point drawn_{};
  std::string phase_;
  std::size_t width_ = 0;  // of the line last drawn, to blank what a shorter one leaves
  bool shown_ = false;
};

}  // namespace vk
