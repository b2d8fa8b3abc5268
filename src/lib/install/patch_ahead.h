// Downloading patches ahead: the patches of the files staged by patch, fetched in their staging
// order on a thread of their own, a bounded number of bytes ahead of the staging that decodes them.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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
  // Bytes received and not yet taken, at most (one piece may pass it).
  static constexpr std::uint64_t kBudget = 8 << 20;
  static constexpr std::size_t kPiece = 256 << 10;

  explicit PatchAhead(const Feed& feed);
  // Ends the request in flight at once and waits for the thread.
  ~PatchAhead();
  PatchAhead(const PatchAhead&) = delete;
  PatchAhead& operator=(const PatchAhead&) = delete;

  // Queues the patch of file `file` after the ones before; `patch` must outlive this object.
  void add(std::size_t file, const Patch& patch);
  // No patch follows the ones added.
  void finish();

  // The next bytes of the patch of `file` as they arrive (valid until the next call), an empty
  // span after its last byte, or the error of its download. The bytes left of the patches
  // before it are dropped; a patch never added fails.
  Result<std::span<const std::uint8_t>> next(std::size_t file);

 private:
  struct Piece {
    std::size_t file = 0;
    std::vector<std::uint8_t> bytes;  // empty: the patch ended here
    std::shared_ptr<const Error> error{};
  };
  void work();
  // `last`: the piece ends its patch (its end or its error).
  void push(Piece piece, bool last);

  const Feed& feed_;
  Stop closing_{"cancelled"};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::size_t, const Patch*>> queued_;
  bool finished_ = false;
  bool working_ = false;  // a patch taken from `queued_` has not ended yet
  std::deque<Piece> pieces_;
  std::uint64_t held_ = 0;  // bytes of `pieces_`
  Piece taken_;             // the piece handed out last
  std::thread thread_;
};

}  // namespace vk
