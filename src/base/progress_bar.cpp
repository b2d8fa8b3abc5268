#include "base/progress_bar.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace vk {
namespace {

// Megabytes of a million bytes, the unit of the download limit too.
constexpr double kMB = 1e6;
constexpr std::size_t kBarWidth = 24;
// A narrower bar shows too little to be worth its room.
constexpr std::size_t kNarrowestBar = 8;
// Columns left free at the end of the terminal: the cursor's, and the two of the "^C" that a
// terminal echoes when Ctrl-C is pressed.
constexpr std::size_t kFreeColumns = 3;

std::string clock_text(double seconds) {
  auto s = static_cast<std::uint64_t>(std::llround(seconds));
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

// The first `width` columns of `text`.
std::string cut(std::string_view text, std::size_t width) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && seen++ == width) break;
  }
  return std::string(text.substr(0, at));
}

// The parts of the line other than the bar, those after the share with their leading
// separator; empty when left out.
struct Parts {
  std::string phase;
  int percent = 0;
  std::string amounts, speed, left;

  // The share keeps three digits' room, so that nothing after it moves.
  std::string join(std::string_view bar) const {
    std::string line = phase.empty() ? "" : phase + " ";
    line += bar.empty() ? fmt::format("{:3}%", percent) : fmt::format("{} {:3}%", bar, percent);
    return line + amounts + speed + left;
  }
};

}  // namespace

std::string progress_line(std::string_view phase, std::uint64_t done, std::uint64_t total,
                          std::optional<double> bytes_per_second, std::size_t width, bool timed) {
  double fraction = total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
  Parts parts;
  parts.phase = phase;
  parts.percent = static_cast<int>(fraction * 100);
  // Every field keeps its width as its figure grows, so that the bar does not move: the amount
  // done that of the total, the speed five columns ("--" before it is known), the time left five.
  std::string of = fmt::format("{:.1f}", static_cast<double>(total) / kMB);
  parts.amounts = fmt::format("  {:>{}.1f} / {} МБ", static_cast<double>(done) / kMB, of.size(), of);
  double speed = bytes_per_second.value_or(0);
  if (timed && speed > 0) {
    double left = done >= total ? 0 : static_cast<double>(total - done) / speed;
    parts.speed = fmt::format("  {:5.1f} МБ/с", speed / kMB);
    parts.left = fmt::format("  осталось {:>5}", clock_text(left));
  } else if (timed) {
    parts.speed = fmt::format("  {:>5} МБ/с", "--");
    parts.left = "  осталось --:--";
  }

  // The bar takes what the rest leaves, up to its full width; then parts go, least useful first.
  std::size_t rest = columns(parts.join("[]"));
  std::size_t room = width > rest ? width - rest : 0;
  if (room >= kNarrowestBar) {
    std::size_t inner = std::min(room, kBarWidth);
    auto filled = static_cast<std::size_t>(fraction * static_cast<double>(inner));
    return parts.join(fmt::format("[{}{}]", std::string(filled, '#'), std::string(inner - filled, '-')));
  }
  for (std::string* dropped : {&parts.amounts, &parts.speed, &parts.phase}) {
    if (columns(parts.join("")) <= width) break;
    dropped->clear();
  }
  std::string line = cut(parts.join(""), width);
  return line.erase(line.find_last_not_of(' ') + 1);
}

ProgressBar::ProgressBar(std::FILE* out, std::function<std::size_t()> columns, MonotonicClock now)
    : out_(out), columns_(std::move(columns)), now_(std::move(now)) {}

void ProgressBar::update(std::string_view phase, std::uint64_t done, std::uint64_t total, std::uint64_t moved,
                         bool timed) {
  using namespace std::chrono_literals;
  std::chrono::steady_clock::time_point at = now_();
  // Until the first byte moves, the transfer has not begun: checking what an earlier run left
  // takes time that the speed must not count.
  if (!start_ || moved <= start_->second) start_.emplace(at, moved);
  if (shown_ && phase == phase_ && done < total && at - drawn_ < 100ms) return;
  drawn_ = at;
  phase_ = phase;
  std::optional<double> speed;
  double seconds = std::chrono::duration<double>(at - start_->first).count();
  if (seconds > 0) speed = static_cast<double>(moved - start_->second) / seconds;
  std::size_t room = std::max<std::size_t>(columns_(), kFreeColumns + 1) - kFreeColumns;
  std::string line = progress_line(phase, done, total, speed, room, timed);
  std::size_t width = columns(line);
  std::size_t blank = std::min(width_, room);
  std::string text = "\r" + line + std::string(width < blank ? blank - width : 0, ' ');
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

void ProgressBar::clear() {
  if (!shown_) return;
  std::size_t terminal = std::max<std::size_t>(columns_(), kFreeColumns + 1);
  std::string text(std::min(width_ + kFreeColumns - 1, terminal - 1) + 2, ' ');
  text.front() = '\r';
  text.back() = '\r';
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
  shown_ = false;
  width_ = 0;
}

}  // namespace vk
