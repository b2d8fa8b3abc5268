#include "lib/install/fetch_ahead.h"

#include <algorithm>

#include "base/digest.h"

namespace vk {

FetchAhead::FetchAhead(const Feed& feed)
    : feed_(feed), ring_(std::make_unique_for_overwrite<std::uint8_t[]>(kBudget)) {}

FetchAhead::~FetchAhead() { close(); }

void FetchAhead::close() {
  {
    std::lock_guard lock(mutex_);
    closing_.store(true);
  }
  work_.notify_all();
  arrived_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void FetchAhead::add(Range range) {
  {
    std::lock_guard lock(mutex_);
    slots_.emplace_back().range = range;
  }
  work_.notify_one();
  arrived_.notify_all();
  // A thread per range up to the most requests at once: a small install starts few.
  if (threads_.size() < kRequests && threads_.size() < slots_.size()) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (...) {
      close();
      throw;
    }
  }
}

void FetchAhead::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  work_.notify_all();
  arrived_.notify_all();
}

void FetchAhead::work() {
  constexpr std::uint64_t ring = kBudget;
  for (;;) {
    Slot* slot = nullptr;
    {
      std::unique_lock lock(mutex_);
      // Where the next range would start in the ring, if it fits beside what is held.
      auto place = [&](std::uint64_t size) -> std::optional<std::uint64_t> {
        std::uint64_t at = taken_;
        if (at % ring + size > ring) at += ring - at % ring;
        // With nothing held the whole ring is free, wherever the last range ended.
        if (taken_ > freed_ && at + size - freed_ > ring) return std::nullopt;
        return at;
      };
      work_.wait(lock, [&] {
        if (closing_.load() || (started_ == slots_.size() && finished_)) return true;
        if (started_ == slots_.size()) return false;
        const std::uint64_t size = FetchAhead::size(slots_[started_]);
        if (flying_ >= kFlying) return false;
        return size > ring || place(size).has_value();
      });
      if (closing_.load() || started_ == slots_.size()) return;
      slot = &slots_[started_++];
      const std::uint64_t size = FetchAhead::size(*slot);
      if (size > ring) {
        // Fetched on its own beside the ring, which it leaves as it is.
        slot->end = taken_;
        slot->alone.resize(size);
        slot->bytes = slot->alone.data();
      } else {
        std::uint64_t at = *place(size);
        slot->bytes = ring_.get() + at % ring;
        taken_ = slot->end = at + size;
      }
      flying_ += size;
    }
    work_.notify_one();
    const std::uint64_t left = fill(*slot);
    std::lock_guard lock(mutex_);
    flying_ -= left;
    work_.notify_one();
  }
}

// Downloads the range of `slot` into it, chunk by chunk; returns the bytes of the range that
// did not arrive (all arrive unless it failed).
std::uint64_t FetchAhead::fill(Slot& slot) {
  const Asset& asset = *slot.range.asset;
  const Step& step = *slot.range.step;
  std::uint64_t left = size(slot);
  auto failed = [&](Error error) {
    std::lock_guard lock(mutex_);
    slot.error = std::move(error);
    arrived_.notify_all();
    return left;
  };
  auto response = feed_.fetch(asset.objects[step.object], step.start, step.end, &closing_);
  if (!response) return failed(response.error());
  std::size_t offset = 0;
  for (std::size_t i = step.first; i < step.last; ++i) {
    // The plan's chunks fill the range exactly.
    auto piece = std::span<std::uint8_t>(slot.bytes + offset, asset.chunks[i].size);
    if (auto read = read_exact(**response, piece); !read) return failed(read.error());
    std::string hash = digest(std::span<const std::uint8_t>(piece));
    offset += piece.size();
    left -= piece.size();
    std::lock_guard lock(mutex_);
    slot.hashes.push_back(std::move(hash));
    flying_ -= piece.size();
    arrived_.notify_all();
    work_.notify_one();
  }
  return left;
}

Result<Ahead> FetchAhead::next() {
  std::unique_lock lock(mutex_);
  if (range_ < slots_.size() && chunk_ == chunks(slots_[range_])) {
    Slot& done = slots_[range_];
    freed_ = std::max(freed_, done.end);
    done.hashes = {};
    done.alone = {};
    ++range_;
    chunk_ = 0;
    offset_ = 0;
    work_.notify_one();
  }
  arrived_.wait(lock, [&] { return range_ < slots_.size() || finished_; });
  if (range_ == slots_.size()) return fail("no range left to fetch");
  Slot& slot = slots_[range_];
  arrived_.wait(lock, [&] { return slot.hashes.size() > chunk_ || slot.error; });
  if (slot.hashes.size() <= chunk_) return std::unexpected(*slot.error);
  const std::size_t size = slot.range.asset->chunks[slot.range.step->first + chunk_].size;
  Ahead out{offset_, std::span<const std::uint8_t>(slot.bytes + offset_, size), slot.hashes[chunk_]};
  offset_ += size;
  ++chunk_;
  return out;
}

}  // namespace vk
