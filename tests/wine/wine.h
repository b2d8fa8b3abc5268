// The programs of a Windows build (scripts/windows) run under Wine from the tests here, in the
// Wine prefix of that build folder.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"

namespace vk::test {

// `relative` inside the Windows build folder (e.g. "src/tools/voskelin-ctl.exe").
std::filesystem::path windows_program(const std::string& relative);
// The Windows name of a path here: Wine's drive Z: is the root folder.
std::string windows_path(const std::filesystem::path& path);
// `text` with each "\r\n" as "\n".
std::string unix_lines(std::string text);
// A launch of the Windows program `relative` with `args` under Wine.
Launch under_wine(const std::string& relative, const std::vector<std::string>& args);

}  // namespace vk::test
