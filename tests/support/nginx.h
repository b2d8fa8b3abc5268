// nginx on 127.0.0.1 as a program of its own, with a configuration the test writes, stopped by
// the destructor.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/http_server.h"
#include "tests/support/subprocess.h"

namespace vk::test {

class Nginx {
 public:
  // Writes the configuration that `config` makes for a free port into `prefix`/"nginx.conf" and
  // starts nginx in the foreground with `prefix` as its prefix. Run as root, its workers run as
  // the user whose home is where the test's files are.
  Nginx(const std::filesystem::path& prefix, const std::function<std::string(int port)>& config);
  // The usual configuration: `root` served as "/updates/", its temporary folders under `prefix`,
  // with `directives` added at the http level ("limit_conn ...;").
  Nginx(const std::filesystem::path& prefix, const std::filesystem::path& root, const std::string& directives = "");
  // The same over HTTPS with `tls`, HTTP/1.1 or HTTP/2 as the client asks (ALPN); each request
  // is logged as one line of "logs/access.log": the connection's number, then the URI.
  Nginx(const std::filesystem::path& prefix, const std::filesystem::path& root, const Tls& tls);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // The installed nginx, or "" when there is none.
  static std::string path();
  int port() const { return port_; }
  std::string base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/updates"; }
  // The connection of each request logged so far, in order (HTTPS only).
  std::vector<std::string> connections() const;
  // Waits until it answers; false when it ended instead (its stderr says why).
  bool ready();
  std::string errors() const;

 private:
  std::filesystem::path prefix_;
  std::string scheme_ = "http";
  int port_ = 0;
  std::unique_ptr<Background> child_;
};

}  // namespace vk::test
