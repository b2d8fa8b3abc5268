// Servers that refuse for a while (503, 429): how long to wait before asking again, and how many
// requests to keep in flight to each while it refuses.
#pragma once
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stop.h"

namespace vk {

using Stops = std::array<const Stop*, 2>;

// The retries of one request refused with 503 or 429: at most `attempts` refusals are waited
// out; the wait is the server's Retry-After, else `base` doubled at each refusal, half of it
// drawn at random (so that the requests refused together do not come back together); never more
// than `most`.
struct Retries {
  int attempts = 8;
  std::chrono::milliseconds base{100};
  std::chrono::milliseconds most{30'000};

  // The wait before retry `refusal` (1 for the first), given the answer's Retry-After, if any.
  std::chrono::milliseconds wait(int refusal, std::optional<std::string_view> retry_after,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
};

// A Retry-After value: whole seconds, or an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), as the
// time from `now` (0 for a date passed); nullopt for anything else.
std::optional<std::chrono::milliseconds> retry_after(std::string_view value,
                                                     std::chrono::system_clock::time_point now);

// Waits `how_long`, or until one of `stops` is set: then fails with that stop's error at once.
Result<void> wait_unless_stopped(std::chrono::milliseconds how_long, const Stops& stops);

// The requests one server may have in flight: as many as asked for until it refuses one, then
// at most those it was answering when it refused (the others in flight; at least one), raised by
// one after as many answers in a row as the limit is. A server that answers N at once thus
// settles at N, trying N + 1 now and then. Thread-safe.
class Gate {
 public:
  // Waits for a place; fails with a stop's error as soon as one of `stops` is set.
  Result<void> enter(const Stops& stops);
  // Gives a place back.
  void leave();
  // The server answered a request that holds a place (anything but a refusal), or refused it.
  void answered();
  void refused();

  // The current limit (SIZE_MAX before the first refusal), and the requests in flight.
  std::size_t limit() const;
  std::size_t in_flight() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t limit_ = SIZE_MAX;
  std::size_t in_flight_ = 0;
  std::size_t answers_ = 0;  // in a row since the limit last changed
  // Places are handed out in the order they were asked for, so that the ranges an install needs
  // first are not passed over by later ones.
  void skip_abandoned();
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  std::vector<std::uint64_t> abandoned_;  // tickets behind `serving_` given up by a stop
};

}  // namespace vk
