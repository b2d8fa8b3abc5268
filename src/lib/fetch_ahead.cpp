/*
 * Worker threads take planned byte ranges in order, download them into a shared ring buffer and
 * hash the chunks, while one consumer collects the chunks in order through next(). One mutex
 * guards the counters and slots, and one condition variable carries every change both ways: chunks
 * arriving, memory given back, closing. The feed and the assets and steps behind the ranges are
 * held by reference or pointer, so they must outlive the object.
 */
#include "lib/fetch_ahead.h"

#include <algorithm>

#include "base/digest.h"

namespace vk {

FetchAhead::FetchAhead(const Feed& feed, std::vector<Range> ranges, std::size_t requests, std::size_t budget)
    : feed_(feed), ranges_(std::move(ranges)), slots_(ranges_.size()) {
  std::uint64_t largest = 0;
  for (std::size_t k = 0; k < ranges_.size(); ++k) largest = std::max(largest, size(k));
  // No more ring than the whole release needs: a small install reserves little.
  std::uint64_t all = 0;
  for (std::size_t k = 0; k < ranges_.size(); ++k) all += size(k);
  // Ranges adding up to 10 MiB under a budget of 64 MiB reserve 10 MiB.
  ring_size_ = std::min<std::uint64_t>(budget, std::max(all, largest));
  ring_ = std::make_unique_for_overwrite<std::uint8_t[]>(ring_size_);
  try {
    for (std::size_t i = 0; i < std::min(requests, ranges_.size()); ++i) threads_.emplace_back([this] { work(); });
  } catch (...) {
    // A throwing constructor runs no destructor, and destroying a joinable std::thread terminates
    // the process, so the threads already started are joined here.
    close();
    throw;
  }
}

FetchAhead::~FetchAhead() { close(); }

void FetchAhead::close() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that no worker can test the condition, miss the change and then sleep
    // through the notification. The same flag is the stop of the requests in flight.
    closing_.store(true);
  }
  changed_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void FetchAhead::work() {
  const std::uint64_t ring = ring_size_;
  for (;;) {
    std::size_t k = 0;
    {
      std::unique_lock lock(mutex_);
      // Where the next range would start in the ring, and whether it fits beside what is held.
      auto place = [&]() -> std::optional<std::uint64_t> {
        // Positions are running byte totals that never wrap; the remainder by the ring size gives
        // the place in memory.
        std::uint64_t at = taken_;
        // A range must lie in one piece, so one that would cross the ring's end starts at its
        // beginning: with a ring of 100, 80 taken and a size of 30, it starts at 100, which is
        // place 0.
        if (at % ring + size(started_) > ring) at += ring - at % ring;
        if (at + size(started_) - freed_ > ring) return std::nullopt;
        return at;
      };
      changed_.wait(lock, [&] {
        if (closing_.load() || started_ == ranges_.size()) return true;
        // With nothing in flight this limit is skipped, or a range larger than kFlying could never
        // start.
        if (flying_ > 0 && flying_ + size(started_) > kFlying) return false;
        return size(started_) > ring || place().has_value();
      });
      if (closing_.load() || started_ == ranges_.size()) return;
      k = started_;
      Slot& slot = slots_[k];
      if (size(k) > ring) {
        // Fetched on its own beside the ring, which it leaves as it is.
        slot.end = taken_;
        slot.alone.resize(size(k));
        slot.bytes = slot.alone.data();
      } else {
        std::uint64_t at = *place();
        slot.bytes = ring_.get() + at % ring;
        taken_ = slot.end = at + size(k);
      }
      ++started_;
      flying_ += size(k);
    }
    fill(k);
    std::lock_guard lock(mutex_);
    flying_ -= size(k);
    changed_.notify_all();
  }
}

// Downloads range `k` into its slot, chunk by chunk.
void FetchAhead::fill(std::size_t k) {
  const Asset& asset = *ranges_[k].asset;
  const Step& step = *ranges_[k].step;
  Slot& slot = slots_[k];
  auto failed = [&](Error error) {
    std::lock_guard lock(mutex_);
    slot.error = std::move(error);
    changed_.notify_all();
  };
  auto response = feed_.fetch(asset.objects[step.object], step.start, step.end, &closing_);
  if (!response) return failed(response.error());
  std::size_t offset = 0;
  for (std::size_t i = step.first; i < step.last; ++i) {
    // The plan's chunks fill the range exactly.
    auto piece = std::span<std::uint8_t>(slot.bytes + offset, asset.chunks[i].size);
    if (auto read = read_exact(**response, piece); !read) return failed(read.error());
    // Read and hashed without the lock, so downloads don't hold each other up; adding the hash
    // under the lock is what tells next() that these bytes are complete.
    std::string hash = digest(std::span<const std::uint8_t>(piece));
    offset += piece.size();
    std::lock_guard lock(mutex_);
    slot.hashes.push_back(std::move(hash));
    changed_.notify_all();
  }
}

Result<Ahead> FetchAhead::next() {
  std::unique_lock lock(mutex_);
  if (range_ < ranges_.size() && chunk_ == chunks(range_)) {
    // Done a call late because the caller may still be reading the range's last chunk until now.
    freed_ = std::max(freed_, slots_[range_].end);
    slots_[range_] = Slot{};
    ++range_;
    chunk_ = 0;
    offset_ = 0;
    changed_.notify_all();
  }
  if (range_ == ranges_.size()) return fail("no range left to fetch");
  Slot& slot = slots_[range_];
  changed_.wait(lock, [&] { return slot.hashes.size() > chunk_ || slot.error; });
  // Chunks that arrived before a failure are handed out first. The position then stays put, so
  // another call returns the same error.
  if (slot.hashes.size() <= chunk_) return std::unexpected(*slot.error);
  const std::size_t size = ranges_[range_].asset->chunks[ranges_[range_].step->first + chunk_].size;
  Ahead out{offset_, std::span<const std::uint8_t>(slot.bytes + offset_, size), slot.hashes[chunk_]};
  offset_ += size;
  ++chunk_;
  return out;
}

}  // namespace vk
