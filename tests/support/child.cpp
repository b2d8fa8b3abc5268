/*
 * Forks a child that runs the given function and sends its text back through a pipe; the parent
 * reads to the end, reaps the child and passes the text on only after exit code 0. Dropping root
 * is one such preparation step, made in the child so that the tests keep their rights. Files the
 * child must own have to be handed over first, while the process is still root.
 */
#include "tests/support/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace vk::test {
namespace {

constexpr uid_t kNobody = 65534;

}  // namespace

std::optional<std::string> in_child(const std::function<bool()>& prepare, const std::function<std::string()>& body) {
  int pipe[2];
  if (::pipe(pipe) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return std::nullopt;
  }
  pid_t pid = ::fork();
  // The child leaves through _exit, so it neither returns into the test runner nor flushes output
  // buffers copied from the parent.
  if (pid == 0) {
    ::close(pipe[0]);
    if (!prepare()) ::_exit(3);
    std::string result = body();
    // One write may take less than it was given, so the rest is sent again.
    for (std::string_view rest = result; !rest.empty();) {
      ssize_t n = ::write(pipe[1], rest.data(), rest.size());
      if (n <= 0) ::_exit(4);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(pipe[1]);
  if (pid < 0) {
    ::close(pipe[0]);
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return std::nullopt;
  }
  std::string result;
  char buffer[4096];
  // Reading comes before waitpid: a child with more text than the pipe holds would block in write
  // while the parent waited for its exit.
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Text from a child that failed or was killed is dropped, as it may be cut short.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return result;
}

std::optional<std::string> unprivileged(const std::function<std::string()>& body) {
  // The group goes first: once the user is changed, the right to change the group is gone.
  return in_child([] { return ::geteuid() != 0 || (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0); }, body);
}

void hand_over(const std::filesystem::path& dir) {
  if (::geteuid() != 0) return;
  // lchown changes a symbolic link itself, and the walk below does not enter linked folders, so
  // nothing outside the folder changes owner.
  ASSERT_EQ(::lchown(dir.c_str(), kNobody, kNobody), 0) << dir;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  }
}

}  // namespace vk::test
