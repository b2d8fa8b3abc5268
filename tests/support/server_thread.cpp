#include "tests/support/server_thread.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

namespace vk::test {

ServerThread::ServerThread(Handler handler, const std::optional<Tls>& tls, std::optional<int> send_buffer)
    : tls_(tls.has_value()) {
  if (tls) {
    server_ = std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Idle keep-alive connections hold a server thread; a short time-out keeps stopping quick.
  server_->set_keep_alive_timeout(2);
  // The library's default closes a connection after 5 requests; clients may keep theirs.
  server_->set_keep_alive_max_count(100'000);
  // Headers and body go out in separate writes: without this, Nagle and delayed ACKs add 40 ms
  // to every request on a reused connection.
  server_->set_tcp_nodelay(true);
  // Set on the listening socket, the size passes to every connection it accepts.
  if (send_buffer) {
    server_->set_socket_options([size = *send_buffer](socket_t sock) {
      httplib::default_socket_options(sock);
      setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    });
  }
  auto any = [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    // The request is the server's own local object. Clearing its parsed ranges keeps the
    // library from cutting the answer to the range itself: the handler decides.
    auto& request = const_cast<httplib::Request&>(req);
    request.ranges.clear();
    handler(request, res);
  };
  server_->Get(".*", any).Post(".*", any).Put(".*", any).Delete(".*", any).Patch(".*", any).Options(".*",
                                                                                                    any);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::cerr << "test server: cannot bind 127.0.0.1\n";
    std::abort();
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works once the server runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ServerThread::~ServerThread() {
  server_->stop();
  thread_.join();
}

}  // namespace vk::test
