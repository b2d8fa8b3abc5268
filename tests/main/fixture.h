// Shared pieces of the launcher tests: settings with local addresses, a hand-off child's home
// folder, and an App whose URL handler records what it was asked to open.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "main/app.h"

namespace vk::test {

inline Settings settings() {
  Settings s = built_in();
  s.release_url = "http://127.0.0.1:9/updates";
  s.site_url = "http://127.0.0.1:9/site/";
  s.store_page = "http://127.0.0.1:9/store/voskelin#download";
  s.platform = "linux";
  return s;
}

// Changes the working directory for the scope.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectory() { std::filesystem::current_path(old_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path old_;
};

// Makes this process a hand-off child whose home folder (its working directory) is `home`.
class ChildHome {
 public:
  explicit ChildHome(const std::filesystem::path& home, const char* value = "1")
      : cwd_((std::filesystem::create_directories(home), home)) {
    ::setenv("VOSKELIN_LAUNCHER_CHILD", value, 1);
  }
  ~ChildHome() { ::unsetenv("VOSKELIN_LAUNCHER_CHILD"); }
  ChildHome(const ChildHome&) = delete;
  ChildHome& operator=(const ChildHome&) = delete;

 private:
  WorkingDirectory cwd_;
};

// Records every URL it is asked to open; fails each with `error` when set.
struct Opened {
  std::mutex mutex;
  std::vector<std::string> urls;
  std::optional<std::string> error;
  std::function<void()> on_open;  // runs inside each open, before it answers
};

inline App app_in(const std::filesystem::path& data, Opened& opened) {
  App app;
  app.settings = settings();
  app.data_folder = [data]() -> Result<std::filesystem::path> { return data; };
  app.emit = [](std::string_view, const json::Value&) -> Result<void> { return {}; };
  app.open_url = [&opened](const std::string& url) -> Result<void> {
    std::lock_guard lock(opened.mutex);
    opened.urls.push_back(url);
    if (opened.on_open) opened.on_open();
    if (opened.error) return fail(*opened.error);
    return {};
  };
  return app;
}

}  // namespace vk::test
