// The program's command line as UTF-8 words, read once at the entry point of each program.
#pragma once
#include <string>
#include <vector>

namespace vk::os {

// The words of the command line after the program's name, as UTF-8: on POSIX `argv` as it is; on
// Windows the UTF-16 command line split by the system's rules, since `argv` there holds the words
// in the ANSI code page, which has no letters of most scripts.
std::vector<std::string> arguments(int argc, char** argv);

}  // namespace vk::os
