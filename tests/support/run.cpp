/*
 * Starts a child process, waits for its end and returns its status and output. Output goes to
 * temporary files, so the child cannot block on a full pipe while the parent waits.
 */
#include "tests/support/run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace vk::test {

Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // The name is the key and the whole entry the value, so an entry from `env` replaces the
    // inherited one.
    vars[entry.substr(0, entry.find('='))] = entry;
  }
  for (const auto& entry : env) vars[entry.substr(0, entry.find('='))] = entry;
  std::vector<char*> envp;
  // These pointers lead into `vars`, which must not change before the spawn.
  for (auto& [name, entry] : vars) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  TempDir dir;
  std::string out = (dir / "out").string();
  std::string err = (dir / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  Run result;
  // When the spawn fails, the status stays -1 and both texts are empty.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    // An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out);
    result.err = read_file(err);
  }
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

}  // namespace vk::test
