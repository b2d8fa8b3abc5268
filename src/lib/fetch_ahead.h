// Downloading ahead: the planned byte ranges of an install fetched several at once, ahead of
// the staging that uses their chunks in order, into a bounded amount of memory.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "lib/feed.h"
#include "lib/install.h"
#include "lib/read_ahead.h"

namespace vk {

// One planned download: the fetch step `step` of `asset`.
struct Range {
  const Asset* asset = nullptr;
  const Step* step = nullptr;
};

// Fetches `ranges` (one request each) on up to `requests` connections at once, in order, as far
// ahead of the consumer as `budget` bytes allow (a range larger than the budget is fetched
// alone), and hashes each chunk as it arrives. Destruction ends every request in flight at once
// and waits for the threads.
class FetchAhead {
 public:
  static constexpr std::size_t kRequests = 16;
  static constexpr std::uint64_t kBudget = 64 << 20;

  FetchAhead(const Feed& feed, std::vector<Range> ranges, std::size_t requests = kRequests,
             std::uint64_t budget = kBudget);
  ~FetchAhead();
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;

  // The next chunk of the ranges in order once it has arrived (`offset` is its place in its
  // range; the bytes stay valid until the next call), or the error of its range's download.
  // A range's memory is given back once its last chunk was handed out and next() is called again.
  Result<Ahead> next();

 private:
  struct Slot {
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> hashes;  // of the chunks that arrived, in order
    std::optional<Error> error;
  };
  void work();
  void fill(std::size_t k);
  void close();
  std::uint64_t size(std::size_t k) const { return ranges_[k].step->end - ranges_[k].step->start; }
  std::size_t chunks(std::size_t k) const { return ranges_[k].step->last - ranges_[k].step->first; }

  const Feed& feed_;
  std::vector<Range> ranges_;
  std::uint64_t budget_;
  Stop closing_{"cancelled"};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;  // by range
  std::size_t started_ = 0;  // ranges a thread took
  std::uint64_t held_ = 0;   // bytes of the ranges started and not yet given back
  // Where the consumer is: its range, the next chunk there and that chunk's offset.
  std::size_t range_ = 0;
  std::size_t chunk_ = 0;
  std::uint64_t offset_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace vk
