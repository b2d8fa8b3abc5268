#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "os/process.h"
#include "os/system_error.h"

extern char** environ;

namespace vk::os {
namespace {

// posix_spawn attributes and file actions, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  bool ok() const { return attr_ok_ && actions_ok_; }
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : command.environment) replaced = replaced || key == name;
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [key, value] : command.environment) out.push_back(key + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

bool fault_signal(int signal) {
  switch (signal) {
    case SIGSEGV:
    case SIGILL:
    case SIGFPE:
    case SIGBUS:
    case SIGABRT:
    case SIGSYS:
    case SIGTRAP:
      return true;
    default:
      return false;
  }
}

std::vector<std::string> running_children() {
  // Linux lists each thread's children under /proc; each child's stat line holds its command
  // name in parentheses, followed by its state ('Z' once it has ended).
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (long pid; children >> pid;) {
      std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
      std::string stat;
      std::getline(stat_file, stat);
      std::size_t open = stat.find('(');
      std::size_t close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      if (close + 2 >= stat.size()) continue;
      char state = stat[close + 2];
      if (state != 'Z' && state != 'X') out.push_back(stat.substr(open + 1, close - open - 1));
    }
  }
  return out;
}

Result<Process> Process::start(const Command& command) {
  std::error_code ec;
  // The working directory changes before the program is run, so a relative path would be
  // resolved against the new one.
  std::filesystem::path program = std::filesystem::absolute(command.program, ec);
  if (ec) return std::unexpected(system_error("absolute", command.program, ec));

  std::vector<std::string> argv_texts{program.string()};
  argv_texts.insert(argv_texts.end(), command.arguments.begin(), command.arguments.end());
  std::vector<std::string> env_texts = child_environment(command);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  SpawnSetup setup;
  if (!setup.ok()) return std::unexpected(system_error("posix_spawnattr_init", ENOMEM));
  // The launcher may block or ignore signals (SIGINT in the command-line tool, SIGPIPE); the
  // game must start with the defaults.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (command.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  int rc = ::posix_spawnattr_setsigdefault(setup.attr(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(setup.attr(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(setup.attr(), 0);
  if (rc == 0) rc = ::posix_spawnattr_setflags(setup.attr(), flags);
  // Descriptors opened without close-on-exec by a library (sockets of a transfer in progress)
  // must not outlive the launcher in the child.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  if (rc == 0 && !command.directory.empty()) {
    rc = ::posix_spawn_file_actions_addchdir_np(setup.actions(), command.directory.c_str());
  }
  if (rc != 0) return std::unexpected(system_error("posix_spawnattr", rc));

  // glibc's posix_spawn reports a failed chdir or exec of the child as its own result, so a
  // program that cannot run is a start failure rather than an exit code 127.
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  if (rc != 0 && command.directory.empty()) return std::unexpected(system_error("spawn", program, rc));
  if (rc != 0)
    return std::unexpected(system_error("spawn " + program.string() + " in", command.directory, rc));
  return Process(pid);
}

Process::~Process() {
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

Result<Exit> Process::wait() {
  if (pid_ <= 0) return std::unexpected(system_error("waitpid", ECHILD));
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(system_error("waitpid"));
  pid_ = -1;
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    return Exit{static_cast<std::uint32_t>(128 + signal), signal};
  }
  return Exit{static_cast<std::uint32_t>(WEXITSTATUS(status)), 0};
}

}  // namespace vk::os
