// What `work` needs of its surroundings: the settings, the data folder, the page's events and
// the system's URL handler. The window, voskelin-ctl and the tests each build their own.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "lib/settings.h"
#include "os/disk.h"

namespace vk {

struct App {
  Settings settings = built_in();
  // D, the launcher data folder.
  std::function<Result<std::filesystem::path>()> data_folder;
  // Emits a named event with a JSON payload to the page; callable from any thread.
  std::function<Result<void>(std::string_view event, const json::Value& payload)> emit;
  // Opens a URL with the system's default handler.
  std::function<Result<void>(const std::string& url)> open_url;
  // The bytes the user may still write on the file system of a folder; tests replace it.
  std::function<Result<std::uint64_t>(const std::filesystem::path& folder)> available_space = os::available_space;
  // The monotonic clock that times game runs; tests replace it.
  MonotonicClock clock = std::chrono::steady_clock::now;
};

// The launcher's own surroundings: the built-in settings, the per-user data folder of the
// application identifier and the system's URL handler. Events are dropped until the caller
// sets `emit`.
App standard_app();

}  // namespace vk
