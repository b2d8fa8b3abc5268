// nginx on 127.0.0.1 as a program of its own, with a configuration the test writes, stopped by
// the destructor.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/subprocess.h"

namespace vk::test {

class Nginx {
 public:
  // Writes the configuration that `config` makes for a free port into `prefix`/"nginx.conf" and
  // starts nginx in the foreground with `prefix` as its prefix. Run as root, its workers run as
  // the user whose home is where the test's files are.
  Nginx(const std::filesystem::path& prefix, const std::function<std::string(int port)>& config);
  // The usual configuration: `root` served as "/updates/", its temporary folders under `prefix`.
  Nginx(const std::filesystem::path& prefix, const std::filesystem::path& root);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // The installed nginx, or "" when there is none.
  static std::string path();
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/updates"; }
  // Waits until it answers; false when it ended instead (its stderr says why).
  bool ready();
  std::string errors() const;

 private:
  std::filesystem::path prefix_;
  int port_ = 0;
  std::unique_ptr<Background> child_;
};

}  // namespace vk::test
