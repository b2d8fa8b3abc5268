#include "lib/fetch_ahead.h"

#include <algorithm>

#include "base/digest.h"

namespace vk {

FetchAhead::FetchAhead(const Feed& feed, std::vector<Range> ranges, std::size_t requests, std::uint64_t budget)
    : feed_(feed), ranges_(std::move(ranges)), budget_(budget), slots_(ranges_.size()) {
  try {
    for (std::size_t i = 0; i < std::min(requests, ranges_.size()); ++i) threads_.emplace_back([this] { work(); });
  } catch (...) {
    close();
    throw;
  }
}

FetchAhead::~FetchAhead() { close(); }

void FetchAhead::close() {
  {
    std::lock_guard lock(mutex_);
    closing_.store(true);
  }
  changed_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void FetchAhead::work() {
  for (;;) {
    std::size_t k = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] {
        return closing_.load() || started_ == ranges_.size() || held_ == 0 || held_ + size(started_) <= budget_;
      });
      if (closing_.load() || started_ == ranges_.size()) return;
      k = started_++;
      held_ += size(k);
    }
    fill(k);
  }
}

// Downloads range `k` into its slot, chunk by chunk.
void FetchAhead::fill(std::size_t k) {
  const Asset& asset = *ranges_[k].asset;
  const Step& step = *ranges_[k].step;
  Slot& slot = slots_[k];
  // Nobody looks at the bytes before the first chunk is counted, under the lock.
  slot.bytes.resize(size(k));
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
    auto piece = std::span<std::uint8_t>(slot.bytes).subspan(offset, asset.chunks[i].size);
    if (auto read = read_exact(**response, piece); !read) return failed(read.error());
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
    slots_[range_] = Slot{};
    held_ -= size(range_);
    ++range_;
    chunk_ = 0;
    offset_ = 0;
    changed_.notify_all();
  }
  if (range_ == ranges_.size()) return fail("no range left to fetch");
  Slot& slot = slots_[range_];
  changed_.wait(lock, [&] { return slot.hashes.size() > chunk_ || slot.error; });
  if (slot.hashes.size() <= chunk_) return std::unexpected(*slot.error);
  const std::size_t size = ranges_[range_].asset->chunks[ranges_[range_].step->first + chunk_].size;
  Ahead out{offset_, std::span<const std::uint8_t>(slot.bytes).subspan(offset_, size), slot.hashes[chunk_]};
  offset_ += size;
  ++chunk_;
  return out;
}

}  // namespace vk
