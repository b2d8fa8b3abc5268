// A private session bus with a desktop notification server on it, for the window tests: both
// started with the test and ended with it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/subprocess.h"

namespace vk::test {

class DesktopBus {
 public:
  // Starts dbus-daemon and the notification server `server` (tests/programs), their files in
  // `folder`, and waits until the server owns its name; fails the test when they do not start.
  DesktopBus(const std::filesystem::path& folder, const std::string& server);

  // The value for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

  // The notifications received so far, in order: {"app", "icon", "image" (the hint
  // "image-path"), "title", "body", "entry" (the hint "desktop-entry"), "replaces", "actions"
  // (their names)} each.
  std::vector<nlohmann::json> notifications() const;

  // Clicks the last notification, as a person does on the desktop.
  void click() const;

 private:
  std::filesystem::path folder_;
  std::string address_;
  std::optional<Background> bus_;
  std::optional<Background> server_;
};

}  // namespace vk::test
