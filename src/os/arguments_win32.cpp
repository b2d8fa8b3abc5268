// The command line on Windows: the UTF-16 command line split by CommandLineToArgvW.
#include "os/wide_win32.h"

#include <shellapi.h>

#include "os/arguments.h"

namespace vk::os {

std::vector<std::string> arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr) return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) out.push_back(utf8(words[i]));
  LocalFree(words);
  return out;
}

}  // namespace vk::os
