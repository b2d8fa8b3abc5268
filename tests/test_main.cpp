// The main of every test program: GoogleTest's, and no process that a test started outlives the
// program. It adopts the processes whose parent ended first; whatever still runs below it once
// the tests have ended is named on stderr and killed, so that nothing holds ctest's output open.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The children of this process, from every thread's list.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream list(task.path() / "children");
    for (pid_t pid; list >> pid;) out.push_back(pid);
  }
  return out;
}

// The stat line of `pid`: its command name in parentheses, then its state.
std::string stat_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(file, line);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  // A killed process's own children come to this one in turn.
  for (int round = 0; round < 100; ++round) {
    std::vector<pid_t> left = children();
    if (left.empty()) break;
    for (pid_t pid : left) {
      std::string stat = stat_of(pid);
      std::size_t close = stat.rfind(')');
      bool ended = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
      if (!ended) {
        std::fprintf(stderr, "left running by a test, now killed: %s\n", stat.substr(0, close + 1).c_str());
        ::kill(pid, SIGKILL);
      }
      ::waitpid(pid, nullptr, 0);
    }
  }
  return status;
}
