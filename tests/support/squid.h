// squid, the caching proxy, as a forward proxy on 127.0.0.1: a program of its own with a
// configuration the test writes into a folder, caching nothing, stopped by the destructor.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/subprocess.h"

namespace vk::test {

struct ProxyLogin {
  std::string user;
  std::string password;
};

class Squid {
 public:
  // With `login`, squid lets through only requests that carry it (basic authentication,
  // checked by squid's own helper against a password file made here); without, every request
  // from 127.0.0.1. Run as root, squid runs as the user "proxy" (or "nobody").
  Squid(const std::filesystem::path& folder, std::optional<ProxyLogin> login = std::nullopt);
  ~Squid();
  Squid(const Squid&) = delete;
  Squid& operator=(const Squid&) = delete;

  // The installed squid, or "" when there is none.
  static std::string path();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT", or with `login` "http://USER:PASSWORD@127.0.0.1:PORT".
  std::string url(const std::optional<ProxyLogin>& login = std::nullopt) const;
  // Waits until it accepts connections; false when it ended instead (errors() says why).
  bool ready();
  // One line per request it handled ("... CONNECT 127.0.0.1:PORT alice ...").
  std::string access_log() const;
  std::string errors() const;

 private:
  std::filesystem::path folder_;
  int port_ = 0;
  std::unique_ptr<Background> child_;
};

}  // namespace vk::test
