/*
 * Turns each request of the server thread into a Seen, records it, and passes it to the test's
 * handler, whose Reply becomes the response. The public constructors differ only in whether they
 * hand on a certificate. The record is shared between server threads and the test, so it is
 * touched only under the mutex and handed out as a copy.
 */
#include "tests/support/http_server.h"

#include <mutex>

#include "tests/support/server_thread.h"

namespace vk::test {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower() is undefined for negative values, which a plain char above 127 may be; hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string Seen::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return "";
}

Seen seen_of(const httplib::Request& req) {
  Seen seen{req.method, req.path, "", {}, req.body, req.remote_port};
  // Cut from the raw target, so the query stays as sent: "/a?b=%20&c" gives "b=%20&c". Without a
  // "?" it stays empty.
  if (auto q = req.target.find('?'); q != std::string::npos) seen.query = req.target.substr(q + 1);
  for (const auto& [key, value] : req.headers) {
    // The library adds these itself; they were not sent.
    if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
    seen.headers.emplace_back(key, value);
  }
  return seen;
}

struct HttpServer::State {
  Handler handler;
  mutable std::mutex mutex;
  std::vector<Seen> seen;
};

HttpServer::HttpServer(Handler handler) : HttpServer(std::move(handler), std::nullopt) {}
HttpServer::HttpServer(Handler handler, const Tls& tls)
    : HttpServer(std::move(handler), std::optional(tls)) {}

HttpServer::HttpServer(Handler handler, const std::optional<Tls>& tls) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  thread_ = std::make_unique<ServerThread>(
      [state = state_](httplib::Request& req, httplib::Response& res) {
        Seen seen = seen_of(req);
        {
          std::lock_guard lock(state->mutex);
          // Recorded before the handler runs, so a client that has its answer also finds its
          // request counted.
          state->seen.push_back(seen);
        }
        // Called without the lock, so handlers can overlap and may themselves ask for requests().
        Reply reply = state->handler(seen);
        res.status = reply.status;
        for (const auto& [key, value] : reply.headers) res.set_header(key, value);
        res.set_content(reply.body, reply.content_type);
      },
      tls);
}

// Defined here, where ServerThread is complete, as unique_ptr needs to delete it.
HttpServer::~HttpServer() = default;

std::string HttpServer::url() const { return thread_->url(); }
int HttpServer::port() const { return thread_->port(); }

std::vector<Seen> HttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen.size();
}

}  // namespace vk::test
