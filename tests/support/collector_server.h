// A statistics collector on 127.0.0.1 for tests: records every request it receives and answers
// with the status a test chooses, optionally holding requests until the test lets them go.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace vk::test {

class Collector {
 public:
  struct Received {
    std::string method;
    std::string path;
    std::string content_type;
    std::string body;
  };

  // Listens on a port chosen by the system.
  Collector();
  // Lets held requests go and stops the server.
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // The site base URL ("http://127.0.0.1:PORT/"); messages are expected at "measure".
  std::string site_url() const;
  // The status of every following answer; 204 at first. A 3xx answer points its Location at
  // another path of this collector, which would answer 204.
  void answer(int status);
  // Every following answer comes this much later, so that requests at the same time overlap.
  void delay(std::chrono::milliseconds time);
  // Following requests wait, already recorded, until release() (or the collector's end).
  void hold();
  void release();
  // Waits up to 30 seconds until `count` requests have arrived; false when they have not.
  bool wait_for(std::size_t count) const;
  // Every request that arrived, in order of arrival (held ones included).
  std::vector<Received> received() const;
  // The most requests that were in the server at the same time.
  std::size_t most_at_once() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int status_ = 204;
  bool holding_ = false;
  std::chrono::milliseconds delay_{0};
  std::size_t inside_ = 0;
  std::size_t most_ = 0;
  std::vector<Received> received_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vk::test
