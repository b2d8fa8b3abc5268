// A local storefront API for tests: answers every request with the reply a test sets and records
// what it received. The API base URL is api(); the launcher asks for api() + "/wharf/latest".
#pragma once
#include <mutex>
#include <string>

#include "tests/support/http_server.h"

namespace vk::test {

class StorefrontServer {
 public:
  // Answers {"latest":"1.4.0"} until told otherwise.
  StorefrontServer();

  // Every following request gets this status, body and headers.
  void answer(int status, std::string body, Pairs headers = {});

  std::string api() const { return server_.url(); }
  std::vector<Seen> requests() const { return server_.requests(); }

 private:
  mutable std::mutex mutex_;
  Reply reply_;
  HttpServer server_;  // last: stopped before the reply it reads goes away
};

}  // namespace vk::test
