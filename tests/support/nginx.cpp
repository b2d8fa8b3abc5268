#include "tests/support/nginx.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "tests/support/ports.h"
#include "tests/support/temp_dir.h"

namespace vk::test {

namespace fs = std::filesystem;

Nginx::Nginx(const fs::path& prefix, const std::function<std::string(int port)>& config) : prefix_(prefix) {
  // nginx does not create the folder of its error log, so it must exist before the start.
  fs::create_directories(prefix / "logs");
  port_ = free_port();
  std::string text = config(port_);
  const passwd* user = ::getpwuid(::getuid());
  // Without a "user" line, workers started by root switch to an unprivileged account that may be
  // unable to read the test's files. The directive belongs to the top level, hence its place
  // before all other text.
  if (::getuid() == 0 && user) text = "user " + std::string(user->pw_name) + ";\n" + text;
  write_file(prefix / "nginx.conf", text);
  Launch launch;
  // "daemon off;" keeps nginx in the foreground, so the child held here is the master process that
  // signals and waits must reach.
  launch.argv = {path(), "-p", prefix.string(), "-c", (prefix / "nginx.conf").string(), "-g", "daemon off;"};
  child_ = std::make_unique<Background>(launch, prefix / "stdout", prefix / "stderr");
}

Nginx::Nginx(const fs::path& prefix, const fs::path& root, const std::string& directives)
    : Nginx(prefix, [&](int port) {
        // The lambda's references stay valid because the delegated constructor calls it before
        // returning. `directives` lands inside the http block, ahead of the server block.
        std::ostringstream conf;
        conf << "worker_processes 1;\nerror_log " << (prefix / "logs/error.log").string() << ";\npid "
             << (prefix / "nginx.pid").string() << ";\nevents { worker_connections 64; }\nhttp {\n"
             << "  access_log off;\n  client_body_temp_path " << (prefix / "body").string() << ";\n"
             << "  proxy_temp_path " << (prefix / "proxy").string() << ";\n  fastcgi_temp_path "
             << (prefix / "fastcgi").string() << ";\n  uwsgi_temp_path " << (prefix / "uwsgi").string()
             << ";\n  scgi_temp_path " << (prefix / "scgi").string() << ";\n"
             << directives << "  server {\n    listen 127.0.0.1:" << port << ";\n    location /updates/ { alias "
             << root.string() << "/; }\n  }\n}\n";
        return conf.str();
      }) {}

namespace {

// What every configuration here shares: one worker, logs and temporary folders under `prefix`.
std::string common(const fs::path& prefix) {
  // The http block is left open here; the caller adds its server block and the closing brace.
  std::ostringstream conf;
  conf << "worker_processes 1;\nerror_log " << (prefix / "logs/error.log").string() << ";\npid "
       << (prefix / "nginx.pid").string() << ";\nevents { worker_connections 256; }\nhttp {\n"
       << "  client_body_temp_path " << (prefix / "body").string() << ";\n"
       << "  proxy_temp_path " << (prefix / "proxy").string() << ";\n  fastcgi_temp_path "
       << (prefix / "fastcgi").string() << ";\n  uwsgi_temp_path " << (prefix / "uwsgi").string()
       << ";\n  scgi_temp_path " << (prefix / "scgi").string() << ";\n";
  return conf.str();
}

}  // namespace

Nginx::Nginx(const fs::path& prefix, const fs::path& root, const Tls& tls)
    : Nginx(prefix, [&](int port) {
        std::ostringstream conf;
        conf << common(prefix) << "  log_format connections '$connection $request_uri';\n"
             << "  access_log " << (prefix / "logs/access.log").string() << " connections;\n"
             << "  server {\n    listen 127.0.0.1:" << port << " ssl http2;\n"
             << "    ssl_certificate " << tls.certificate.string() << ";\n"
             << "    ssl_certificate_key " << tls.key.string() << ";\n"
             << "    location /updates/ { alias " << root.string() << "/; }\n  }\n}\n";
        return conf.str();
      }) {
  // Runs after the delegated constructor has already started nginx, which is fine since the scheme
  // matters to base() alone.
  scheme_ = "https";
}

std::vector<std::string> Nginx::connections() const {
  std::vector<std::string> out;
  std::istringstream log(read_file(prefix_ / "logs/access.log"));
  // Keeps the text before the first space: "12 /updates/a" gives "12". Equal entries mean that
  // requests shared one connection.
  for (std::string line; std::getline(log, line);) out.push_back(line.substr(0, line.find(' ')));
  return out;
}

Nginx::~Nginx() {
  // SIGTERM makes nginx shut down quickly, and waiting for it means the master is gone before the
  // test goes on to remove its files.
  child_->signal(SIGTERM);
  child_->wait();
}

std::string Nginx::path() {
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

bool Nginx::ready() {
  // nginx tells nothing when it listens: its port is asked until it answers, within a generous bound.
  for (int i = 0; i < 3000; ++i) {
    // Asked before the port, so that an nginx that refused its configuration is reported at once
    // instead of after the full 3000 tries of 10 ms, about 30 seconds.
    if (child_->poll()) return false;
    if (port_open(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string Nginx::errors() const { return read_file(prefix_ / "stderr"); }

}  // namespace vk::test
