// The outcome of work on numbered items run in any order, possibly on several threads, told as a
// run item by item in order would tell it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace vk {

// Collects the failures of items 0, 1, 2… and keeps the one of the lowest number: the error that
// running the items one after another in that order would have stopped at. The guarantee holds
// as long as an item is skipped only when needed() says so: an item is never skipped while no
// item before it has failed, so the earliest failing item always runs and its error always
// arrives. Later items may run anyway; their errors lose. Thread-safe.
class FirstError {
 public:
  // Notes that item `index` failed. For one item, the first error noted stays.
  void fail(std::size_t index, Error error) {
    std::lock_guard lock(mutex_);
    if (index >= first_.load(std::memory_order_relaxed)) return;
    error_ = std::move(error);
    first_.store(index, std::memory_order_relaxed);
  }
  // Whether item `index` still has to run: no item before it has failed so far.
  bool needed(std::size_t index) const { return index <= first_.load(std::memory_order_relaxed); }
  // The lowest-numbered item that failed, if any.
  std::optional<std::size_t> first() const {
    std::size_t index = first_.load(std::memory_order_relaxed);
    return index == SIZE_MAX ? std::nullopt : std::optional(index);
  }
  // The error of that item, or success. Call once every item has run or been skipped.
  Result<void> result() && {
    std::lock_guard lock(mutex_);
    if (!error_) return {};
    return std::unexpected(std::move(*error_));
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<std::size_t> first_{SIZE_MAX};
  std::optional<Error> error_;
};

}  // namespace vk
