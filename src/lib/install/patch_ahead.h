// Downloading patches ahead: the patches of the files staged by patch, fetched in their staging
// order a few at once, a bounded number of bytes ahead of the staging that decodes them.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "lib/feed.h"
#include "lib/release.h"

namespace vk {

class PatchAhead {
 public:
  // Requests at once, at most: small patches are asked for several at a time, so that no round
  // trip between two of them leaves the link idle.
  static constexpr std::size_t kRequests = 8;
  // The next patch is asked for once the patches on their way have this much left to arrive, in
  // all (or the consumer has reached it): a large one being decoded has the link to itself until
  // its end is near, so that the decoding keeps pace with the link instead of sharing it with
  // bytes that only wait; small ones are on their way side by side, about what the link holds.
  static constexpr std::uint64_t kOverlap = 1 << 20;
  // Bytes received and not yet taken, at most; the patch being taken may always go on.
  static constexpr std::uint64_t kBudget = 8 << 20;
  static constexpr std::size_t kPiece = 256 << 10;

  explicit PatchAhead(const Feed& feed);
  // Ends the requests in flight at once and waits for the threads.
  ~PatchAhead();
  PatchAhead(const PatchAhead&) = delete;
  PatchAhead& operator=(const PatchAhead&) = delete;

  // Queues the patch of file `file` after the ones before; `patch` must outlive this object.
  void add(std::size_t file, const Patch& patch);
  // No patch follows the ones added.
  void finish();

  // The next bytes of the patch of `file` as they arrive (valid until the next call), an empty
  // span after its last byte, or the error of its download. The patches queued before it are
  // dropped, and so is it once the next one is asked for. Fails for a patch never queued.
  Result<std::span<const std::uint8_t>> next(std::size_t file);

 private:
  struct Piece {
    std::vector<std::uint8_t> bytes;  // empty: the patch ended here
    std::shared_ptr<const Error> error{};
  };
  struct Entry {
    std::size_t file = 0;
    const Patch* patch = nullptr;
    std::deque<Piece> pieces;
    std::uint64_t received = 0;  // bytes that arrived
    bool ended = false;          // its last byte or its error arrived
    bool dropped = false;        // the consumer has gone past it
  };
  void work();
  void close();
  // Whether entry `index` may take one more piece now.
  bool room(std::size_t index) const;
  // Whether the request for entry `index` may start now.
  bool due(std::size_t index) const;

  const Feed& feed_;
  Stop closing_{"cancelled"};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> entries_;  // in the order queued; an entry stays where it is
  std::size_t started_ = 0;    // entries a thread took
  std::size_t current_ = 0;    // the entry the consumer is on
  bool finished_ = false;
  std::uint64_t held_ = 0;     // bytes of every entry's pieces
  Piece taken_;                // the piece handed out last
  std::vector<std::thread> threads_;
};

}  // namespace vk
