// HTTPS requests of every thread on one curl multi handle, driven by a thread of its own, so that
// they share connections: where the server speaks HTTP/2, many requests go as streams of a few.
#pragma once
#include <array>
#include <memory>

#include "base/http_easy.h"

namespace vk::http {

// The loop's thread starts with the first request and ends with the last owner. Thread-safe.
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

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vk::http
