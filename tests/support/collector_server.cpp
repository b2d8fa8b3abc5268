/*
 * Runs an HTTP server on a thread of its own and keeps a copy of each POST or GET that reaches it.
 * A request is recorded first, then waits while the collector holds, then sleeps out the delay,
 * and takes its status last. Handler threads and test threads share one mutex and one condition
 * variable, which wakes wait_for() on an arrival and held handlers on release().
 */
#include "tests/support/collector_server.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>

namespace vk::test {

Collector::Collector() : server_(std::make_unique<httplib::Server>()) {
  auto handle = [this](const httplib::Request& request, httplib::Response& response) {
    std::unique_lock lock(mutex_);
    received_.push_back({request.method, request.path, request.get_header_value("Content-Type"), request.body});
    ++inside_;
    if (inside_ > most_) most_ = inside_;
    changed_.notify_all();
    // Waiting gives up the mutex, so further requests are still recorded and counted while this
    // one is held.
    changed_.wait(lock, [&] { return !holding_; });
    if (delay_.count() > 0) {
      // Outside the lock, so that requests handled at the same time overlap here.
      auto delay = delay_;
      lock.unlock();
      std::this_thread::sleep_for(delay);
      lock.lock();
    }
    // Read after the hold and the delay, so an answer() made meanwhile still applies. "/elsewhere"
    // ignores the chosen status, or a client following a 307 would be redirected without end.
    response.status = request.path == "/elsewhere" ? 204 : status_;
    if (response.status >= 300 && response.status < 400) response.set_header("Location", site_url() + "elsewhere");
    --inside_;
    changed_.notify_all();
  };
  server_->Post(".*", handle);
  server_->Get(".*", handle);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) std::abort();
  // The socket listens from here on: connections wait in its queue until the loop runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

Collector::~Collector() {
  // A handler still held would never return, and join() below would hang.
  release();
  // stop() does nothing before the loop has started.
  while (!server_->is_running()) std::this_thread::yield();
  server_->stop();
  thread_.join();
}

std::string Collector::site_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void Collector::answer(int status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void Collector::delay(std::chrono::milliseconds time) {
  std::lock_guard lock(mutex_);
  delay_ = time;
}

void Collector::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void Collector::release() {
  std::lock_guard lock(mutex_);
  holding_ = false;
  changed_.notify_all();
}

bool Collector::wait_for(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return received_.size() >= count; });
}

std::vector<Collector::Received> Collector::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t Collector::most_at_once() const {
  std::lock_guard lock(mutex_);
  return most_;
}

}  // namespace vk::test
