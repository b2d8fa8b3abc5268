// Paths and the UTF-8 text the code holds names in, the one way from either to the other: the
// standard library on Windows widens a std::string byte by byte instead of reading it as UTF-8.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace vk::os {

// The path that the UTF-8 text `utf8` names ("data/Мир.pak", "C:\Users\Иван"). On POSIX the bytes
// as they are; on Windows bytes that are not UTF-8 become U+FFFD.
std::filesystem::path to_path(std::string_view utf8);

// The UTF-8 text of `path`, for errors, output and what is stored. On Windows a lone surrogate of
// a name becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace vk::os
