/*
 * Hands each request a copy of one stored reply, read under the mutex because answer() may replace
 * it while the server is handling requests.
 */
#include "tests/support/storefront_server.h"

namespace vk::test {

StorefrontServer::StorefrontServer()
    : reply_{200, R"({"latest":"1.4.0"})", {}, "application/json"}, server_([this](const Seen&) {
        std::lock_guard lock(mutex_);
        return reply_;
      }) {}

void StorefrontServer::answer(int status, std::string body, Pairs headers) {
  std::lock_guard lock(mutex_);
  reply_ = Reply{status, std::move(body), std::move(headers), "application/json"};
}

}  // namespace vk::test
