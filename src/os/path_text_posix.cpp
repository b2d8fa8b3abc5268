// Paths and UTF-8 text on POSIX: a path is its bytes.
#include "os/path_text.h"

namespace vk::os {

std::filesystem::path to_path(std::string_view utf8) { return std::filesystem::path(utf8.begin(), utf8.end()); }

std::string path_text(const std::filesystem::path& path) { return path.native(); }

}  // namespace vk::os
