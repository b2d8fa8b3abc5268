/*
 * Runs a squid proxy as a child process, with its configuration, password file and logs in one
 * folder. The constructor writes that folder and starts the child without waiting for it to
 * listen, so ready() has to return true before a client connects. The log readers take their text
 * from the same folder, which the destructor leaves in place after ending the process.
 */
#include "tests/support/squid.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "tests/support/ports.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace vk::test {

namespace fs = std::filesystem;

namespace {

// squid refuses to run as root: as root, it is given a user of the system's, who must reach
// the folder and own it.
const passwd* run_as() {
  if (::getuid() != 0) return nullptr;
  for (const char* name : {"proxy", "nobody"}) {
    if (const passwd* user = ::getpwnam(name)) return user;
  }
  return nullptr;
}

}  // namespace

Squid::Squid(const fs::path& folder, std::optional<ProxyLogin> login) : folder_(folder) {
  fs::create_directories(folder);
  port_ = free_port();
  std::ostringstream conf;
  conf << "http_port 127.0.0.1:" << port_ << "\n"
       << "pid_filename " << (folder / "squid.pid").string() << "\n"
       << "cache_log " << (folder / "cache.log").string() << "\n"
       << "access_log stdio:" << (folder / "access.log").string() << "\n"
       << "cache_store_log none\ncoredump_dir " << folder.string() << "\n"
       << "cache deny all\nshutdown_lifetime 0 seconds\npinger_enable off\n"
       << "acl here src 127.0.0.1/32\n";
  if (login) {
    // The hash printed by openssl ends in a newline, which also ends the line of the password
    // file.
    auto hashed = run({"/usr/bin/openssl", "passwd", "-apr1", login->password});
    write_file(folder / "passwd", login->user + ":" + hashed.out);
    conf << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << (folder / "passwd").string() << "\n"
         << "acl login proxy_auth REQUIRED\nhttp_access allow here login\n";
  } else {
    conf << "http_access allow here\n";
  }
  // squid applies the first http_access rule that matches, so this one has to come after the allow
  // rule.
  conf << "http_access deny all\n";
  if (const passwd* user = run_as()) {
    conf << "cache_effective_user " << user->pw_name << "\n";
    // The user must pass through the test's folders to reach its own.
    for (fs::path up = folder.parent_path(); up != up.root_path() && up != fs::temp_directory_path();
         up = up.parent_path()) {
      // Execute permission lets others pass through without listing. With /tmp as the temporary
      // directory, /tmp/a/b/squid opens /tmp/a/b and /tmp/a, and stops before /tmp.
      fs::permissions(up, fs::perms::others_exec, fs::perm_options::add);
    }
    write_file(folder / "squid.conf", conf.str());
    // Comes after the files are written, so that squid.conf and passwd change owner too.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      [[maybe_unused]] int owned = ::chown(entry.path().c_str(), user->pw_uid, user->pw_gid);
    }
    [[maybe_unused]] int owned = ::chown(folder.c_str(), user->pw_uid, user->pw_gid);
  } else {
    write_file(folder / "squid.conf", conf.str());
  }
  Launch launch;
  // -N keeps squid in the foreground, so the signals of the destructor reach squid itself; -d 1
  // sends to stderr the messages that ready() looks for.
  launch.argv = {path(), "-N", "-d", "1", "-f", (folder / "squid.conf").string()};
  child_ = std::make_unique<Background>(launch, folder / "stdout", folder / "stderr");
}

Squid::~Squid() {
  child_->signal(SIGTERM);
  if (!child_->wait(30.0)) child_->signal(SIGKILL);
  child_->wait();
}

std::string Squid::path() { return ::access("/usr/sbin/squid", X_OK) == 0 ? "/usr/sbin/squid" : ""; }

std::string Squid::url(const std::optional<ProxyLogin>& login) const {
  std::string userinfo = login ? login->user + ":" + login->password + "@" : "";
  return "http://" + userinfo + "127.0.0.1:" + std::to_string(port_);
}

bool Squid::ready() {
  // squid says on stderr when it listens; its port is asked until then, within a generous bound.
  for (int i = 0; i < 6000; ++i) {
    // A child that has ended will never listen, so this gives up at once instead of sleeping
    // through all 6000 rounds of 10 ms, a minute or more.
    if (child_->poll()) return false;
    if (read_file(folder_ / "stderr").find("Accepting HTTP Socket connections") != std::string::npos &&
        port_open(port_)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Empty as long as squid has not created the file.
std::string Squid::access_log() const {
  std::error_code ec;
  return fs::exists(folder_ / "access.log", ec) ? read_file(folder_ / "access.log") : "";
}

std::string Squid::errors() const { return read_file(folder_ / "stderr"); }

}  // namespace vk::test
