// Runs a piece of a test in a child process whose address space is limited, so that running out
// of memory can be provoked and the memory a parser takes can be bounded.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace vk::test {

// Runs `body` in a forked child whose address space may grow by at most `extra` bytes beyond
// what it has at the start, and returns what `body` returned; nullopt when the child died
// instead (an abort, an uncaught exception, a signal). Fails the test when no child can be made.
// Address-space limits do not work under AddressSanitizer: check limits_work() first.
std::optional<std::string> within_address_space(std::size_t extra, const std::function<std::string()>& body);

// Whether this build can run within_address_space().
bool limits_work();

}  // namespace vk::test
