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

void FetchAhead::add(Range range) { add(std::span<const Range>(&range, 1)); }

void FetchAhead::add(std::span<const Range> ranges) {
  if (ranges.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (const Range& range : ranges) slots_.emplace_back().range = range;
  }
  for (std::size_t i = 0; i < ranges.size() && i < kRequests; ++i) work_.notify_one();
  arrived_.notify_all();
  // A thread per range up to the most requests at once: a small install starts few.
  while (threads_.size() < kRequests && threads_.size() < slots_.size()) {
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
  std::vector<Slot*> group;
  for (;;) {
    group.clear();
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
      auto fits = [&](const Slot& next) { return size(next) > ring || place(size(next)).has_value(); };
      work_.wait(lock, [&] {
        if (closing_.load() || (started_ == slots_.size() && finished_)) return true;
        if (started_ == slots_.size()) return false;
        if (flying_ >= kFlying) return false;
        return fits(slots_[started_]);
      });
      if (closing_.load() || started_ == slots_.size()) return;
      // From a server that sends whole objects, the next ranges of the same object that fit come
      // along in the same request instead of each costing a whole object.
      const bool whole = feed_.whole_objects();
      do {
        Slot* slot = &slots_[started_++];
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
        group.push_back(slot);
      } while (whole && started_ < slots_.size() && same_object(*group.back(), slots_[started_]) &&
               fits(slots_[started_]));
    }
    work_.notify_one();
    const std::uint64_t left = fill(group);
    std::lock_guard lock(mutex_);
    flying_ -= left;
    work_.notify_one();
  }
}

bool FetchAhead::same_object(const Slot& before, const Slot& next) {
  return before.range.asset == next.range.asset && before.range.step->object == next.range.step->object &&
         before.range.step->end <= next.range.step->start;
}

// Downloads the ranges of `group` (one object's, in order) with one request, chunk by chunk,
// into their slots; returns the bytes of the ranges that did not arrive (all arrive unless it
// failed).
std::uint64_t FetchAhead::fill(const std::vector<Slot*>& group) {
  std::uint64_t left = 0;
  for (const Slot* slot : group) left += size(*slot);
  std::size_t failed_from = 0;
  auto failed = [&](Error error) {
    std::lock_guard lock(mutex_);
    for (std::size_t k = failed_from; k < group.size(); ++k) group[k]->error = error;
    arrived_.notify_all();
    return left;
  };
  const Range& first = group.front()->range;
  auto response = feed_.fetch(first.asset->objects[first.step->object], first.step->start,
                              group.back()->range.step->end, &closing_);
  if (!response) return failed(response.error());
  for (std::size_t k = 0; k < group.size(); ++k) {
    Slot& slot = *group[k];
    failed_from = k;
    const Asset& asset = *slot.range.asset;
    const Step& step = *slot.range.step;
    // What lies between two ranges of the object is read past.
    if (k > 0) {
      if (auto skipped = feed_.discard(**response, step.start - group[k - 1]->range.step->end); !skipped) {
        return failed(skipped.error());
      }
    }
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
