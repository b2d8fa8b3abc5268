// Runs a program for a test and collects its exit status and output.
#pragma once
#include <string>
#include <vector>

namespace vk::test {

struct Ran {
  int status = -1;  // the exit status; 128 + the signal when killed
  std::string out;
  std::string err;
};

// Runs `program` with `args` (not through a shell), waits for it and returns what it printed.
Ran run(const std::string& program, const std::vector<std::string>& args);

// The publisher's tool built with the tests.
Ran release_tool(const std::vector<std::string>& args);

}  // namespace vk::test
