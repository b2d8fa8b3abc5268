// A flag that ends waits: set from any thread or a signal handler, it ends at once every HTTP
// transfer that watches it, instead of at the transfer's next byte.
#pragma once
#include <atomic>
#include <cstdint>

#include "base/error.h"

namespace vk {

// Reads and writes like an atomic boolean. While it is set, fd() is readable, so a wait on a
// socket can wait on it too (a descriptor here, a socket on Windows); store() and load() are async-signal-safe. `why` is the message of
// error(), which a wait that it stopped ends with.
class Stop {
 public:
  explicit Stop(const char* why);
  ~Stop();
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

  void store(bool set, std::memory_order order = std::memory_order_seq_cst) noexcept;
  bool load(std::memory_order order = std::memory_order_seq_cst) const noexcept { return set_.load(order); }
  // -1 when the system gave no descriptor: watchers then see the flag within their poll interval.
  std::intptr_t fd() const { return read_end_; }
  Error error() const { return Error(why_, Error::Kind::paused); }

 private:
  const char* why_;
  std::atomic<bool> set_{false};
  std::intptr_t read_end_ = -1;
  std::intptr_t write_end_ = -1;
};

}  // namespace vk
