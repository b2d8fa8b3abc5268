#include "lib/install/patch_ahead.h"

#include <algorithm>

namespace vk {

PatchAhead::PatchAhead(const Feed& feed) : feed_(feed) {}

PatchAhead::~PatchAhead() { close(); }

void PatchAhead::close() {
  {
    std::lock_guard lock(mutex_);
    closing_.store(true);
  }
  changed_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void PatchAhead::add(std::size_t file, const Patch& patch) {
  std::size_t queued = 0;
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{file, &patch, {}, false});
    queued = entries_.size();
  }
  changed_.notify_all();
  // A thread per patch up to the most requests at once.
  while (threads_.size() < kRequests && threads_.size() < queued) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (...) {
      close();
      throw;
    }
  }
}

void PatchAhead::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

// The patch the consumer waits for may always take its next piece; beyond that every patch keeps
// to the budget, also one whose decoding failed and that is no longer read.
bool PatchAhead::room(std::size_t index) const {
  return held_ < kBudget || (index == current_ && entries_[index].pieces.empty());
}

bool PatchAhead::due(std::size_t index) const {
  if (index <= current_) return true;
  std::uint64_t coming = 0;
  for (std::size_t i = current_; i < index; ++i) {
    const Entry& entry = entries_[i];
    if (!entry.ended) coming += entry.patch->size - std::min(entry.received, entry.patch->size);
  }
  return coming <= kOverlap;
}

void PatchAhead::work() {
  for (;;) {
    std::size_t index = 0;
    const Patch* patch = nullptr;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] {
        return closing_.load() || (started_ < entries_.size() && due(started_)) || (finished_ && started_ == entries_.size());
      });
      if (closing_.load() || started_ == entries_.size()) return;
      index = started_++;
      patch = entries_[index].patch;
    }
    auto push = [&](Piece piece) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closing_.load() || entries_[index].dropped || room(index); });
      Entry& entry = entries_[index];
      if (closing_.load() || entry.dropped) return false;
      held_ += piece.bytes.size();
      entry.received += piece.bytes.size();
      entry.ended = entry.ended || piece.bytes.empty() || piece.error;
      entry.pieces.push_back(std::move(piece));
      lock.unlock();
      changed_.notify_all();
      return true;
    };
    // The feed asks for objects of up to 4 GiB, as the plan takes them.
    const Chunk object{static_cast<std::uint32_t>(patch->size), patch->hash};
    auto reader = feed_.fetch(object, 0, patch->size, &closing_);
    if (!reader) {
      push({{}, std::make_shared<const Error>(std::move(reader).error())});
      continue;
    }
    for (;;) {
      std::vector<std::uint8_t> bytes(kPiece);
      auto got = (*reader)->read(bytes);
      if (!got) {
        push({{}, std::make_shared<const Error>(std::move(got).error())});
        break;
      }
      bytes.resize(*got);
      const bool end = *got == 0;
      if (!push({std::move(bytes)}) || end) break;
    }
  }
}

Result<std::span<const std::uint8_t>> PatchAhead::next(std::size_t file) {
  std::unique_lock lock(mutex_);
  taken_ = Piece{};
  // The patches before this file's are passed over, their bytes given back.
  auto drop = [&](Entry& entry) {
    entry.dropped = true;
    for (const Piece& piece : entry.pieces) held_ -= piece.bytes.size();
    entry.pieces.clear();
  };
  while (current_ < entries_.size() && entries_[current_].file != file) drop(entries_[current_++]);
  changed_.notify_all();
  if (current_ == entries_.size()) return fail("no patch was queued for this file");
  Entry& entry = entries_[current_];
  changed_.wait(lock, [&] { return !entry.pieces.empty() || closing_.load(); });
  if (entry.pieces.empty()) return std::unexpected(closing_.error());
  Piece piece = std::move(entry.pieces.front());
  entry.pieces.pop_front();
  held_ -= piece.bytes.size();
  changed_.notify_all();
  if (piece.error) return std::unexpected(*piece.error);
  taken_ = std::move(piece);
  // Once its end was handed out, the entry is passed over by the next call.
  return std::span<const std::uint8_t>(taken_.bytes);
}

}  // namespace vk
