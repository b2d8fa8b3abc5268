/*
 * Starts a private dbus-daemon, then a notification server connected to it, and reads back what
 * that server wrote. The order matters, because the address the daemon prints goes into the
 * server's environment. Both report through files in the folder, which are polled until the
 * expected text appears.
 */
#include "tests/support/desktop_bus.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/temp_dir.h"

namespace vk::test {
namespace {

namespace fs = std::filesystem;

// Parses one JSON value per line. With exceptions off, a line that does not parse, such as one
// only half written, is left out, so the file can be read while the server still appends to it.
std::vector<nlohmann::json> json_lines(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded()) out.push_back(std::move(value));
  }
  return out;
}

// Waits, within a generous bound, until `done` holds or `process` has ended.
bool await(Background& process, const std::function<bool()>& done) {
  for (int waited = 0; waited < 60000; waited += 20) {
    if (done()) return true;
    // The condition may have come true between the check above and the end of the process, so it
    // is asked once more.
    if (process.poll()) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

DesktopBus::DesktopBus(const fs::path& folder, const std::string& server) : folder_(folder) {
  fs::create_directories(folder_);
  Launch bus;
  bus.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address=1",
              "--address=unix:path=" + (folder_ / "bus").string()};
  bus_.emplace(bus, folder_ / "bus.out", folder_ / "bus.err");
  // Only the newline shows that the address is complete; without this check a cut address could be
  // taken. The newline itself is dropped below.
  if (!await(*bus_, [&] { return read_file(folder_ / "bus.out").ends_with("\n"); })) {
    ADD_FAILURE() << "dbus-daemon did not start: " << read_file(folder_ / "bus.err");
    return;
  }
  address_ = read_file(folder_ / "bus.out");
  address_.pop_back();

  Launch notifications;
  notifications.argv = {server, (folder_ / "notifications").string()};
  notifications.env["DBUS_SESSION_BUS_ADDRESS"] = address_;
  server_.emplace(notifications, folder_ / "server.out", folder_ / "server.err");
  if (!await(*server_, [&] { return !json_lines(folder_ / "notifications").empty(); })) {
    ADD_FAILURE() << "the notification server did not start: " << read_file(folder_ / "server.err");
  }
}

void DesktopBus::click() const {
  // Empty when the bus did not start, since the constructor returns before making the server.
  if (server_) server_->signal(SIGUSR1);
}

std::vector<nlohmann::json> DesktopBus::notifications() const {
  auto lines = json_lines(folder_ / "notifications");
  if (!lines.empty() && lines.front().contains("ready")) lines.erase(lines.begin());
  return lines;
}

}  // namespace vk::test
