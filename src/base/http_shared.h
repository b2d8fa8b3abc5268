// HTTPS requests of every thread on a few curl multi handles, each driven by a thread of its own,
// so that they share connections: where the server speaks HTTP/2, many requests go as streams of
// a few connections, one per loop.
// curl puts a new stream on a connection in use only for a transfer of the same multi handle
// (a shared connection cache does not do it), hence the loops rather than a multi per request.
#pragma once
#include <array>
#include <memory>
#include <mutex>

#include "base/http_easy.h"

namespace vk::http {

// A loop's thread starts with its first request and ends with the last owner. Thread-safe.
class Shared {
 public:
  Shared();
  ~Shared();
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Starts `request` and waits for its head, as Client::send does. `self` is the owner that
  // the transfer keeps alive.
  Result<std::unique_ptr<Transfer>> start(const std::shared_ptr<Shared>& self, const Request& request,
                                          const Options& options, std::array<const Stop*, 2> stops);

  struct State;
  // A transfer of `loop` has ended.
  void release(State& loop);

  // Loops, and so connections to one server where it speaks HTTP/2.
  static constexpr std::size_t kLoops = 4;

 private:
  std::mutex mutex_;
  std::array<std::unique_ptr<State>, kLoops> loops_;
};

}  // namespace vk::http
