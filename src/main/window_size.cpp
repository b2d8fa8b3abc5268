#include "main/window_size.h"

#include <algorithm>

#include "base/json.h"
#include "os/whole_file.h"

namespace vk {

namespace {
// A file of this size is no window size.
constexpr std::size_t kMaxFile = 4096;
// No screen is this large; a larger number is a damaged file.
constexpr int kMaxSide = 1 << 16;
}  // namespace

std::optional<WindowSize> load_window_size(const std::filesystem::path& path) {
  auto text = os::read_file(path, kMaxFile);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  auto side = [&](const char* key) -> std::optional<int> {
    auto found = value->find(key);
    if (found == value->end() || !found->is_number_integer()) return std::nullopt;
    auto n = found->get<std::int64_t>();
    if (n <= 0 || n > kMaxSide) return std::nullopt;
    return static_cast<int>(n);
  };
  auto width = side("width");
  auto height = side("height");
  auto maximized = value->find("maximized");
  if (!width || !height || maximized == value->end() || !maximized->is_boolean()) return std::nullopt;
  return WindowSize{*width, *height, maximized->get<bool>()};
}

Result<void> save_window_size(const std::filesystem::path& path, const WindowSize& size) {
  json::Value value = {{"width", size.width}, {"height", size.height}, {"maximized", size.maximized}};
  // Losing the last size to a power cut costs nothing worth a flush.
  return os::save_unflushed(path, json::write(value) + "\n");
}

WindowSize fit_window_size(WindowSize size, int room_width, int room_height, int min_width, int min_height) {
  if (room_width > 0) size.width = std::min(size.width, room_width);
  if (room_height > 0) size.height = std::min(size.height, room_height);
  size.width = std::max(size.width, min_width);
  size.height = std::max(size.height, min_height);
  return size;
}

}  // namespace vk
