/*
 * Turns a server's refusal into a wait and limits how many requests run against it at once.
 * Retries::wait() takes the delay from the Retry-After header if that can be read, else from
 * doubling, and wait_unless_stopped() sleeps it out in short slices. Gate keeps its counters under
 * one mutex: enter() takes a place in ticket order, answered() and refused() move the limit, and
 * leave() gives the place back.
 */
#include "lib/backoff.h"

#include <algorithm>
#include <deque>
#include <random>
#include <thread>

namespace vk {
namespace {

using namespace std::chrono;

// How often a wait looks at its stops: they may belong to anyone, so nothing wakes it for them.
constexpr milliseconds kLook{10};

const Stop* stopped(const Stops& stops) {
  for (const Stop* stop : stops) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return stop;
  }
  return nullptr;
}

std::optional<int> digits(std::string_view text) {
  // Nine digits at most keep the value within an int; a sign, a space or a longer number gives
  // nullopt.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    out = out * 10 + (c - '0');
  }
  return out;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", the one form a server is to send.
std::optional<system_clock::time_point> http_date(std::string_view text) {
  // The fixed length and separators put every field at a known offset; the weekday's name is not
  // compared.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  auto month = kMonths.find(text.substr(8, 3));
  auto day = digits(text.substr(5, 2)), year = digits(text.substr(12, 4));
  auto hour = digits(text.substr(17, 2)), minute = digits(text.substr(20, 2)), second = digits(text.substr(23, 2));
  // A match off a multiple of three straddles two names, as "anF" does at 1. "Nov" is found at 30,
  // which gives month 11.
  if (month == std::string_view::npos || month % 3 != 0 || !day || !year || !hour || !minute || !second) {
    return std::nullopt;
  }
  year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(month / 3 + 1)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  // Second 60, a leap second, is accepted and runs into the next minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second);
}

}  // namespace

std::optional<milliseconds> retry_after(std::string_view value, system_clock::time_point now) {
  if (auto delay = digits(value)) return seconds(*delay);
  auto at = http_date(value);
  if (!at) return std::nullopt;
  // Rounded up, so that the wait does not end before the date.
  return std::max(milliseconds(0), ceil<milliseconds>(*at - now));
}

milliseconds Retries::wait(int refusal, std::optional<std::string_view> header, system_clock::time_point now) const {
  if (header) {
    // The server's delay is capped at `most` too, but gets no random part.
    if (auto told = retry_after(*header, now)) return std::min(*told, most);
  }
  milliseconds doubled = base;
  // With a base of 100 ms the fourth refusal gives 800. Stopping at `most` also keeps a large
  // `refusal` from overflowing.
  for (int i = 1; i < refusal && doubled < most; ++i) doubled *= 2;
  doubled = std::min(doubled, most);
  thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> half(0, doubled.count() / 2);
  // 800 gives 400 to 800 ms; subtracting the half keeps an odd count within its bound.
  return milliseconds(doubled.count() - doubled.count() / 2 + half(random));
}

Result<void> wait_unless_stopped(milliseconds how_long, const Stops& stops) {
  const auto until = steady_clock::now() + how_long;
  for (;;) {
    if (const Stop* stop = stopped(stops)) return std::unexpected(stop->error());
    auto now = steady_clock::now();
    if (now >= until) return {};
    std::this_thread::sleep_for(std::min<steady_clock::duration>(kLook, until - now));
  }
}

Result<void> Gate::enter(const Stops& stops) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  for (;;) {
    // Both must hold: a free place is left alone until this ticket's turn comes.
    if (serving_ == ticket && in_flight_ < limit_) break;
    if (const Stop* stop = stopped(stops)) {
      // A ticket given up must not hold up those behind it.
      if (serving_ == ticket) ++serving_;
      else abandoned_.push_back(ticket);
      skip_abandoned();
      freed_.notify_all();
      return std::unexpected(stop->error());
    }
    freed_.wait_for(lock, kLook);
  }
  ++serving_;
  skip_abandoned();
  ++in_flight_;
  // Wakes all waiters, since only the one holding the next ticket can go on.
  freed_.notify_all();
  return {};
}

void Gate::skip_abandoned() {
  // Repeats because neighbours may have given up in any order: with 7 and 6 abandoned, serving 6
  // moves on to 8.
  for (auto it = std::find(abandoned_.begin(), abandoned_.end(), serving_); it != abandoned_.end();
       it = std::find(abandoned_.begin(), abandoned_.end(), serving_)) {
    abandoned_.erase(it);
    ++serving_;
  }
}

void Gate::leave() {
  {
    std::lock_guard lock(mutex_);
    --in_flight_;
  }
  freed_.notify_all();
}

void Gate::answered() {
  {
    std::lock_guard lock(mutex_);
    // At a limit of 4 the fourth answer raises it to 5, and then five more are needed.
    if (limit_ == SIZE_MAX || ++answers_ < limit_) return;
    ++limit_;
    answers_ = 0;
  }
  freed_.notify_all();
}

void Gate::refused() {
  // With 5 in flight and no limit yet, a refusal sets it to 4. It never rises here, so no waiter
  // needs waking.
  std::lock_guard lock(mutex_);
  // The refused request still holds its place: the server was answering the others.
  limit_ = std::max<std::size_t>(1, std::min(limit_, in_flight_ - 1));
  answers_ = 0;
}

std::size_t Gate::limit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

std::size_t Gate::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

}  // namespace vk
