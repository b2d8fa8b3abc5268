// The cpp-httplib server under the local test servers: bound to 127.0.0.1 on a port chosen by
// the system, served from a thread of its own, stopped and joined by the destructor.
#pragma once
#include <httplib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/http_server.h"

namespace vk::test {

class ServerThread {
 public:
  // `handler` answers every request, whatever its method and path.
  using Handler = std::function<void(httplib::Request&, httplib::Response&)>;
  // With `tls`, the server speaks HTTPS with that certificate and key. `send_buffer`: the
  // system's send buffer of each connection, in bytes, when given.
  explicit ServerThread(Handler handler, const std::optional<Tls>& tls = std::nullopt,
                        std::optional<int> send_buffer = std::nullopt);
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  int port() const { return port_; }
  std::string url() const {
    return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_);
  }

 private:
  bool tls_ = false;
  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  std::thread thread_;
};

// What the request looked like, for the servers' logs.
Seen seen_of(const httplib::Request& req);

}  // namespace vk::test
