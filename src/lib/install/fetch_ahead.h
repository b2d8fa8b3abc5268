// Downloading ahead: the planned byte ranges of an install fetched several at once, ahead of
// the staging that uses their chunks in order, into a bounded amount of memory.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "lib/feed.h"
#include "lib/install.h"
#include "lib/install/read_ahead.h"

namespace vk {

// One planned download: the fetch step `step` of `asset`.
struct Range {
  const Asset* asset = nullptr;
  const Step* step = nullptr;
};

// Fetches the ranges it is given (one request each; from a server that answers ranges with whole
// objects, one for the ranges of an object that follow each other), in order, as soon as they
// are added: on up
// to kRequests connections at once, the next range asked for while fewer than kFlying bytes of
// those asked for have yet to arrive, as far ahead of the consumer as a ring of kBudget bytes
// allows (a range larger than that is fetched alone, into a buffer of its own), and hashes each
// chunk as it arrives. The ring is the only memory the ranges take, so a long install does not leave freed
// buffers behind in every thread's allocator. Destruction ends every request in flight at once
// and waits for the threads.
class FetchAhead {
 public:
  static constexpr std::size_t kRequests = 32;
  static constexpr std::uint64_t kBudget = 32 << 20;
  // The bytes still to come from the requests on their way, below which the next is asked for:
  // many small ones, or a few large ones, so that the range staging waits for shares the link
  // with few others; and the next large range is asked for well before the last one has
  // arrived, so that the link does not idle for a round trip between them.
  static constexpr std::uint64_t kFlying = 8 << 20;

  explicit FetchAhead(const Feed& feed);
  ~FetchAhead();
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;

  // Queues `range` after the ones before; its asset and step must outlive this object.
  void add(Range range);
  // The same for the ranges of one file at once, so that those of one object can be asked for
  // together.
  void add(std::span<const Range> ranges);
  // No range follows the ones added.
  void finish();

  // The next chunk of the ranges in order once it has arrived (`offset` is its place in its
  // range; the bytes stay valid until the next call), or the error of its range's download.
  // A range's memory is given back once its last chunk was handed out and next() is called again.
  Result<Ahead> next();

 private:
  // Where a range's bytes are: a piece of the ring, or a buffer of its own for a range larger
  // than the ring.
  struct Slot {
    Range range;
    std::uint8_t* bytes = nullptr;
    std::uint64_t end = 0;            // where the ring is free again once the range is given back
    std::vector<std::uint8_t> alone;
    std::vector<std::string> hashes;  // of the chunks that arrived, in order
    std::optional<Error> error;
  };
  void work();
  std::uint64_t fill(const std::vector<Slot*>& group);
  static bool same_object(const Slot& before, const Slot& next);
  void close();
  static std::uint64_t size(const Slot& slot) { return slot.range.step->end - slot.range.step->start; }
  static std::size_t chunks(const Slot& slot) { return slot.range.step->last - slot.range.step->first; }

  const Feed& feed_;
  Stop closing_{"cancelled"};
  std::mutex mutex_;
  // The threads wait for a range they may take; the consumer for its next chunk. Each change
  // wakes only those it may concern, and a thread that took a range wakes the next one: with
  // hundreds of ranges queued at once, waking every thread at each would keep them all busy.
  std::condition_variable work_;
  std::condition_variable arrived_;
  std::deque<Slot> slots_;  // by range, in order; a slot stays where it is
  bool finished_ = false;
  // The ranges' bytes, taken and given back in order: what is held runs from `freed_` to
  // `taken_` (counted from the start, modulo the ring's size; a range never wraps, so the end of
  // the ring may be passed over).
  std::unique_ptr<std::uint8_t[]> ring_;  // not filled in: untouched pages take no memory
  std::uint64_t taken_ = 0;
  std::uint64_t freed_ = 0;
  std::size_t started_ = 0;   // ranges a thread took
  std::uint64_t flying_ = 0;  // bytes of the ranges taken that have yet to arrive
  // Where the consumer is: its range, the next chunk there and that chunk's offset.
  std::size_t range_ = 0;
  std::size_t chunk_ = 0;
  std::uint64_t offset_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace vk
