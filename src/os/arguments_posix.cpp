// The command line on POSIX: the words as the program was given them.
#include "os/arguments.h"

namespace vk::os {

std::vector<std::string> arguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

}  // namespace vk::os
