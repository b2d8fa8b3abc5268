#include "lib/install/read_ahead.h"

#include "base/digest.h"
#include "lib/chunker.h"

namespace vk {

Pipeline::Pipeline(std::size_t threads) : workers_(threads < 2 ? 2 : threads), slots_(kSlots) {
  for (auto& slot : slots_) slot.buffer.resize(kChunkMax);
}

ReadAhead::ReadAhead(Pipeline& pipeline, Source source) : pipeline_(pipeline), source_(std::move(source)) {
  for (auto& slot : pipeline_.slots_) {
    slot.state = Pipeline::Slot::State::free;
    slot.last = false;
    slot.error.reset();
  }
  pipeline_.workers_.submit([this] { produce(); });
}

ReadAhead::~ReadAhead() {
  std::unique_lock lock(mutex_);
  stop_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !producing_ && hashing_ == 0; });
}

void ReadAhead::produce() {
  using State = Pipeline::Slot::State;
  auto& slots = pipeline_.slots_;
  for (std::size_t sequence = 0;; ++sequence) {
    auto& slot = slots[sequence % slots.size()];
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || slot.state == State::free; });
      if (stop_) break;
      slot.state = State::busy;
    }
    auto filled = source_(slot.buffer);
    std::unique_lock lock(mutex_);
    if (!filled || !*filled) {
      slot.last = true;
      if (!filled) slot.error = std::move(filled).error();
      slot.state = State::ready;
      changed_.notify_all();
      break;
    }
    slot.filled = **filled;
    ++hashing_;
    lock.unlock();
    pipeline_.workers_.submit([this, &slot] {
      std::string hash = digest(std::span<const std::uint8_t>(slot.buffer.data(), slot.filled.size));
      std::lock_guard done(mutex_);
      slot.hash = std::move(hash);
      slot.state = State::ready;
      --hashing_;
      changed_.notify_all();
    });
  }
  std::lock_guard lock(mutex_);
  producing_ = false;
  changed_.notify_all();
}

Result<std::optional<Ahead>> ReadAhead::next() {
  using State = Pipeline::Slot::State;
  auto& slots = pipeline_.slots_;
  std::unique_lock lock(mutex_);
  if (held_) {
    slots[(consumed_ - 1) % slots.size()].state = State::free;
    held_ = false;
    changed_.notify_all();
  }
  auto& slot = slots[consumed_ % slots.size()];
  changed_.wait(lock, [&] { return slot.state == State::ready; });
  if (slot.last) {
    if (slot.error) return std::unexpected(*slot.error);
    return std::nullopt;
  }
  ++consumed_;
  held_ = true;
  return Ahead{slot.filled.offset, std::span<const std::uint8_t>(slot.buffer.data(), slot.filled.size), slot.hash};
}

}  // namespace vk
