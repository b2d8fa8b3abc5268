// Reading ahead: a stream of pieces (chunks of a file or of a download) is read on a worker
// thread and hashed on others, a bounded window ahead of the thread that uses them in order.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/pool.h"

namespace vk {

// One piece as the consumer sees it. `bytes` stays valid until the next call of next().
struct Ahead {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> bytes;
  std::string hash;  // digest of bytes
};

// Where a source put its next piece into the buffer it was given.
struct Filled {
  std::size_t size = 0;
  std::uint64_t offset = 0;
};

// Fills the buffer (kChunkMax bytes) with the next piece: where it is, nullopt at the end of the
// stream, or an error, which the consumer sees in its place after every piece before it.
using Source = std::function<Result<std::optional<Filled>>(std::span<std::uint8_t> buffer)>;

// The buffers and threads that one install reuses for all its streams; one stream at a time.
class Pipeline {
 public:
  static constexpr std::size_t kSlots = 8;
  // At least two threads: the reading of a stream holds one for as long as the stream lasts.
  explicit Pipeline(std::size_t threads);
  Pool& workers() { return workers_; }

 private:
  friend class ReadAhead;
  // The slots form a ring that the reading thread fills in stream order and the consumer empties
  // in the same order, so piece n is always in slot n % kSlots.
  struct Slot {
    // free: the reader may take it; busy: the source is filling it, then a worker hashes it;
    // ready: its piece and hash (or the end, or an error) wait for the consumer, who frees it
    // on the call of next() after the one that handed it out, since the bytes stay in use
    // until then. The reader waits for a free slot, so it is at most kSlots pieces ahead.
    enum class State { free, busy, ready };
    std::vector<std::uint8_t> buffer;
    State state = State::free;
    Filled filled;
    std::string hash;
    bool last = false;
    std::optional<Error> error;
  };
  Pool workers_;
  std::vector<Slot> slots_;
};

// One stream read ahead through a pipeline. Destruction stops the reading and waits for the
// piece being read, if any, and every hash in flight.
class ReadAhead {
 public:
  ReadAhead(Pipeline& pipeline, Source source);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next piece in stream order, nullopt at the end, or the source's error; once the end or
  // an error has been reached every further call returns it again.
  Result<std::optional<Ahead>> next();

 private:
  void produce();

  Pipeline& pipeline_;
  Source source_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool producing_ = true;
  std::size_t hashing_ = 0;
  std::size_t consumed_ = 0;  // pieces handed out
  bool held_ = false;         // the last piece handed out is still in use
};

}  // namespace vk
