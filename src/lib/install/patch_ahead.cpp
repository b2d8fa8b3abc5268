#include "lib/install/patch_ahead.h"

#include <memory>

namespace vk {

PatchAhead::PatchAhead(const Feed& feed) : feed_(feed), thread_([this] { work(); }) {}

PatchAhead::~PatchAhead() {
  {
    std::lock_guard lock(mutex_);
    closing_.store(true);
  }
  changed_.notify_all();
  thread_.join();
}

void PatchAhead::add(std::size_t file, const Patch& patch) {
  {
    std::lock_guard lock(mutex_);
    queued_.emplace_back(file, &patch);
  }
  changed_.notify_all();
}

void PatchAhead::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

void PatchAhead::push(Piece piece, bool last) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closing_.load() || held_ < kBudget; });
  held_ += piece.bytes.size();
  pieces_.push_back(std::move(piece));
  if (last) working_ = false;
  lock.unlock();
  changed_.notify_all();
}

void PatchAhead::work() {
  for (;;) {
    std::pair<std::size_t, const Patch*> next;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closing_.load() || !queued_.empty() || finished_; });
      if (closing_.load() || queued_.empty()) return;
      next = queued_.front();
      queued_.pop_front();
      working_ = true;
    }
    const auto [file, patch] = next;
    // The feed asks for objects of up to 4 GiB, as the plan takes them.
    const Chunk object{static_cast<std::uint32_t>(patch->size), patch->hash};
    auto reader = feed_.fetch(object, 0, patch->size, &closing_);
    if (!reader) {
      push({file, {}, std::make_shared<const Error>(std::move(reader).error())}, true);
      continue;
    }
    for (;;) {
      std::vector<std::uint8_t> bytes(kPiece);
      auto got = (*reader)->read(bytes);
      if (!got) {
        push({file, {}, std::make_shared<const Error>(std::move(got).error())}, true);
        break;
      }
      bytes.resize(*got);
      const bool end = *got == 0;
      push({file, std::move(bytes)}, end);
      if (end || closing_.load()) break;
    }
  }
}

Result<std::span<const std::uint8_t>> PatchAhead::next(std::size_t file) {
  std::unique_lock lock(mutex_);
  taken_ = Piece{};
  for (;;) {
    changed_.wait(lock, [&] {
      return !pieces_.empty() || (finished_ && queued_.empty() && !working_) || closing_.load();
    });
    if (pieces_.empty()) return fail("no patch was queued for this file");
    Piece piece = std::move(pieces_.front());
    pieces_.pop_front();
    held_ -= piece.bytes.size();
    changed_.notify_all();
    if (piece.file != file) continue;
    if (piece.error) return std::unexpected(*piece.error);
    taken_ = std::move(piece);
    return std::span<const std::uint8_t>(taken_.bytes);
  }
}

}  // namespace vk
