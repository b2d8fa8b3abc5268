#include "base/progress_bar.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace vk {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kBarWidth = 24;

std::string clock_text(double seconds) {
  auto s = static_cast<std::uint64_t>(std::llround(seconds));
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace

std::string progress_line(std::string_view phase, std::uint64_t done, std::uint64_t total,
                          std::optional<double> bytes_per_second) {
  double fraction = total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
  int filled = static_cast<int>(fraction * kBarWidth);
  std::string line = phase.empty() ? "" : std::string(phase) + " ";
  line += fmt::format("[{}{}] {:3}%  {:.1f} / {:.1f} MiB", std::string(static_cast<std::size_t>(filled), '#'),
                      std::string(static_cast<std::size_t>(kBarWidth - filled), '-'),
                      static_cast<int>(fraction * 100), static_cast<double>(done) / kMiB,
                      static_cast<double>(total) / kMiB);
  double speed = bytes_per_second.value_or(0);
  if (speed > 0) {
    double left = done >= total ? 0 : static_cast<double>(total - done) / speed;
    line += fmt::format("  {:.1f} MiB/s  {} left", speed / kMiB, clock_text(left));
  } else {
    line += "  --:-- left";
  }
  return line;
}

ProgressBar::ProgressBar(std::FILE* out, MonotonicClock now) : out_(out), now_(std::move(now)) {}

void ProgressBar::update(std::string_view phase, std::uint64_t done, std::uint64_t total) {
  using namespace std::chrono_literals;
  std::chrono::steady_clock::time_point at = now_();
  if (!first_) first_.emplace(at, done);
  if (shown_ && phase == phase_ && done < total && at - drawn_ < 100ms) return;
  drawn_ = at;
  phase_ = phase;
  std::optional<double> speed;
  double seconds = std::chrono::duration<double>(at - first_->first).count();
  if (seconds > 0 && done >= first_->second) speed = static_cast<double>(done - first_->second) / seconds;
  std::string line = progress_line(phase, done, total, speed);
  std::size_t width = columns(line);
  std::string text = "\r" + line + std::string(width < width_ ? width_ - width : 0, ' ');
  width_ = width;
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
  shown_ = true;
}

void ProgressBar::finish() {
  if (!shown_) return;
  std::fputs("\n", out_);
  std::fflush(out_);
  shown_ = false;
  width_ = 0;
}

}  // namespace vk
