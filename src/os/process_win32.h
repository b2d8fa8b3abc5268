// The command line of a Windows child process, as the C runtime and CommandLineToArgvW split it.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vk::os {

// `argument` as one word of a command line: as it is when nothing in it needs quoting, else in
// quotation marks with backslashes doubled where a quotation mark follows them.
std::wstring quote_argument(std::wstring_view argument);
// The program and its arguments, each quoted as quote_argument() does, separated by spaces.
std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace vk::os
