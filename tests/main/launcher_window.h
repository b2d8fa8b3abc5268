// The real launcher window under a private X server, as the window tests drive it: it reports
// to the test through its probe file (VOSKELIN_TEST_PROBE) and runs the test's script in the
// page (VOSKELIN_TEST_SCRIPT).
#pragma once
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace vk::test {

// Under the sanitizers everything is several times slower; these are bounds, not timings.
inline constexpr double kPatience = 120;

class Window {
 public:
  // Starts `argv` (the launcher by default) with the data folders of `dir` and the variables
  // of `env` besides.
  Window(const test::TempDir& dir, const std::string& display, const std::string& script = "",
         std::vector<std::string> argv = {VK_LAUNCHER},
         const std::map<std::string, std::optional<std::string>>& env = {})
      : dir_(dir), probe_(dir / "probe") {
    test::Launch launch;
    launch.argv = std::move(argv);
    launch.env = environment(dir, display);
    for (const auto& [name, value] : env) launch.env[name] = value;
    launch.env["VOSKELIN_TEST_PROBE"] = probe_.string();
    if (!script.empty()) launch.env["VOSKELIN_TEST_SCRIPT"] = script;
    process_.emplace(launch, dir / "out", dir / "err");
  }

  // What every launcher of these tests runs with: its own data, cache and config folders.
  static std::map<std::string, std::optional<std::string>> environment(const test::TempDir& dir,
                                                                       const std::string& display) {
    return {{"DISPLAY", display},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"XDG_DATA_HOME", (dir / "xdg").string()},
            {"XDG_CACHE_HOME", (dir / "cache").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"XDG_RUNTIME_DIR", std::nullopt},
            // No session bus, and none started on demand for the X display, which would outlive
            // the test; a test that needs one gives its own.
            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
            {"NO_AT_BRIDGE", "1"},
            {"VOSKELIN_LAUNCHER_CHILD", std::nullopt},
            {"LSAN_OPTIONS", "suppressions=" VK_SOURCE_DIR "/tests/lsan.supp:print_suppressions=0"},
            {"UBSAN_OPTIONS", "suppressions=" VK_SOURCE_DIR "/tests/ubsan.supp:print_stacktrace=1"}};
  }

  std::vector<json::Value> lines() const {
    std::vector<json::Value> out;
    std::ifstream in(probe_);
    for (std::string line; std::getline(in, line);) {
      if (auto value = json::parse(line)) out.push_back(std::move(*value));
    }
    return out;
  }

  // The `n`th probe line (from 1) that has `key` and satisfies `pred`; fails the test when
  // none comes or the launcher ends first.
  json::Value await(const std::string& key, int n = 1,
                    const std::function<bool(const json::Value&)>& pred = nullptr) {
    for (double waited = 0; waited < kPatience; waited += 0.02) {
      // Asked before reading, so that the lines of a launcher that has just ended are all read.
      bool ended = process_->wait(0).has_value();
      int seen = 0;
      for (const auto& line : lines()) {
        if (line.contains(key) && (!pred || pred(line[key])) && ++seen == n) return line[key];
      }
      if (ended) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no probe line " << key << " #" << n << "; the probe says:\n"
                  << test::read_file(probe_) << "\nstderr:\n" << test::read_file(dir_ / "err");
    return json::Value();
  }

  // Closes the window the way the desktop ends a session and returns the exit status.
  std::optional<int> close() {
    process_->signal(SIGTERM);
    return process_->wait(kPatience);
  }

  test::Background& process() { return *process_; }
  std::string err() const { return test::read_file(dir_ / "err"); }

 private:
  const test::TempDir& dir_;
  std::filesystem::path probe_;
  std::optional<test::Background> process_;
};

inline std::string xdotool(const std::string& display, std::vector<std::string> args) {
  test::Launch launch;
  launch.argv = {"/usr/bin/xdotool"};
  for (auto& a : args) launch.argv.push_back(std::move(a));
  launch.env["DISPLAY"] = display;
  auto done = test::run(launch);
  EXPECT_EQ(done.status, 0) << done.err;
  return done.out;
}

// The first window of the launcher other than `window` that is shown, such as the open list of
// a selector, once there is one; empty when none comes.
inline std::string popup(const std::string& display, const std::string& window) {
  for (double waited = 0; waited < kPatience; waited += 0.05) {
    std::istringstream shown(xdotool(display, {"search", "--onlyvisible", "--class", "^com\\.tarvex\\.voskelin\\.launcher$"}));
    for (std::string id; std::getline(shown, id);) {
      if (id != window) return id;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

inline bool contains(const json::Value& text, std::string_view part) {
  return text.is_string() && text.get<std::string>().find(part) != std::string::npos;
}

}  // namespace vk::test
