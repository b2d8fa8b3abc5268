// Runs a program as a real child process and collects what it printed.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace vk::test {

struct Run {
  int status = -1;  // exit status, or 128 + signal when killed
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program's path) to its end with the environment of the test plus
// `env` (NAME=VALUE entries, which replace variables of the same name).
Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

}  // namespace vk::test
