// A one-line progress bar for a terminal: phase, bar, percentage, MB done of the total, speed
// and time left, in Russian, fitted to the terminal's width and redrawn in place.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace vk {

// The bar's text, without a line end, in at most `width` columns: "Загружаем [######------]
// 25%  1.0 / 4.0 МБ    2.0 МБ/с  осталось  0:02", in megabytes of a million bytes. Each field
// keeps its width as its figure grows. An empty phase is left out; a speed of nullopt or 0 shows
// "--" for the speed and "осталось --:--". Without `timed` (a check, whose figures are its own)
// neither speed nor time left is shown. Where the whole line does not fit, the bar narrows,
// then the bar, the amounts, the speed and the phase are left out in this order; a width too
// small even for the rest cuts the line.
std::string progress_line(std::string_view phase, std::uint64_t done, std::uint64_t total,
                          std::optional<double> bytes_per_second, std::size_t width = 79, bool timed = true);

// Draws progress_line on `out`, over the previous one. Not thread-safe.
class ProgressBar {
 public:
  // `columns` is asked before each redraw for the width of the terminal; the line stays three
  // columns short of it, so that neither the cursor nor the terminal's echo of Ctrl-C ("^C")
  // reaches the last column and wraps.
  ProgressBar(std::FILE* out, std::function<std::size_t()> columns,
              MonotonicClock now = std::chrono::steady_clock::now);
  ~ProgressBar() { finish(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Redraws at most ten times a second, and always when `done` reaches `total` or the phase
  // changes. `moved` counts the bytes this run has transferred (downloaded or copied; not those
  // found in place from an earlier run): the speed is their rate since the update before the
  // first of them, and the time left is what remains of `total` at that rate. Without `timed`
  // (a check counting its own bytes) the line shows neither.
  void update(std::string_view phase, std::uint64_t done, std::uint64_t total, std::uint64_t moved,
              bool timed = true);
  // Ends the line when one was drawn, so that what follows starts on a line of its own.
  void finish();
  // Blanks the line when one was drawn, with what the terminal echoed after it ("^C"), and
  // leaves the cursor at its start: what follows takes its place.
  void clear();

 private:
  std::FILE* out_;
  std::function<std::size_t()> columns_;
  MonotonicClock now_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>>
      start_;  // when the transfer began, and `moved` then
  std::chrono::steady_clock::time_point drawn_{};
  std::string phase_;
  std::size_t width_ = 0;  // of the line last drawn, to blank what a shorter one leaves
  bool shown_ = false;
};

}  // namespace vk
