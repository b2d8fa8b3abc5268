// The size the player left the window at, kept in the data folder ("window.json") and fitted to
// the screen when the window opens again.
#pragma once
#include <filesystem>
#include <optional>

#include "base/error.h"

namespace vk {

struct WindowSize {
  int width = 0, height = 0;  // inner size when not maximised
  bool maximized = false;

  bool operator==(const WindowSize&) const = default;
};

// The size kept in `path`: nothing when there is none or it is not one ({"width":W,"height":H,
// "maximized":B} with W and H above 0); a damaged file is ignored, never an error.
std::optional<WindowSize> load_window_size(const std::filesystem::path& path);

// Keeps `size` in `path`, replacing the whole file.
Result<void> save_window_size(const std::filesystem::path& path, const WindowSize& size);

// `size` within a screen area of `room_width` x `room_height` (when known, above 0), and never
// below the window's minimum.
WindowSize fit_window_size(WindowSize size, int room_width, int room_height, int min_width, int min_height);

}  // namespace vk
