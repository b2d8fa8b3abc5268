/*
 * Turns paths and arguments of the tests into launches of Windows programs under Wine, and their
 * output back into Unix text. The build folder and the Wine runner are fixed at compile time by
 * macros.
 */
#include "tests/wine/wine.h"

#include <algorithm>

namespace vk::test {

std::filesystem::path windows_program(const std::string& relative) {
  return std::filesystem::path(VK_WINDOWS_BUILD) / relative;
}

std::string windows_path(const std::filesystem::path& path) {
  // Made absolute first, since Z: stands for the root: /tmp/a becomes Z:\tmp\a.
  std::string text = std::filesystem::absolute(path).string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return "Z:" + text;
}

std::string unix_lines(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "\r" without "\n" after it is kept, even as the last character.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

Launch under_wine(const std::string& relative, const std::vector<std::string>& args) {
  Launch launch;
  launch.argv = {VK_WINE_RUN, windows_program(relative).string()};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.env = {{"VOSKELIN_WINE_PREFIX", std::string(VK_WINDOWS_BUILD) + "/wine"},
                {"VOSKELIN_LAUNCHER_CHILD", std::nullopt}};
  return launch;
}

}  // namespace vk::test
