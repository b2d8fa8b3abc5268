// Runs a piece of a test in a forked child process: for what must not reach the test process
// itself (a limit on its resources, giving up the superuser's rights).
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vk::test {

// Runs `prepare` and then `body` in a forked child and returns what `body` returned; nullopt
// when `prepare` failed or the child died instead (an abort, an uncaught exception, a signal).
// Fails the test when no child can be made.
std::optional<std::string> in_child(const std::function<bool()>& prepare, const std::function<std::string()>& body);

// `body` in a child without the superuser's rights, so that file permissions hold for it
// however the tests are run: a child of root runs as the user "nobody" (65534).
std::optional<std::string> unprivileged(const std::function<std::string()>& body);

// Gives `dir` and everything in it to the user of unprivileged() when this process is root, so
// that the child works there as the owner would.
void hand_over(const std::filesystem::path& dir);

}  // namespace vk::test
