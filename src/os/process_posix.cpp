#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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


// A child followed to the end of all it starts: between the launcher and the child stands a
// process of its own, the subreaper of everything below it, so that every descendant however
// it detaches ends up waited for there. It tells the launcher on a pipe whether the child
// started and how it ended, and ends itself once nothing below it is left.

// What the follower tells: first whether the child started, later how it ended.
struct Report {
  enum Kind : int { started, not_started, ended } kind;
  int value;  // errno of the failed start, or the wait status of the end
};

// From here to the end of `follow`, only what is safe in the child of a fork of a process with
// threads: no allocation, no lock, no library state (hence _Fork, which runs no fork handlers).
void send(int fd, Report report) {
  while (::write(fd, &report, sizeof report) < 0 && errno == EINTR) {
  }
}

void set_all_signals(void (*action)(int), bool but_child) {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    struct sigaction sa {};
    sa.sa_handler = but_child && signal == SIGCHLD ? SIG_DFL : action;
    sigemptyset(&sa.sa_mask);
    ::sigaction(signal, &sa, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The child: its group, default signals, its folder, then the program; a failed step's errno
// goes to `failed`, which a successful exec closes.
[[noreturn]] void become_child(const Command& command, char* const* argv, char* const* envp, int failed) {
  if (command.own_group) ::setpgid(0, 0);
  set_all_signals(SIG_DFL, false);
  int error = 0;
  if (command.directory.empty() || ::chdir(command.directory.c_str()) == 0) ::execve(argv[0], argv, envp);
  error = errno;
  while (::write(failed, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The follower. It ignores the signals meant for the launcher's group, which end the launcher
// but not the game, and waits until no process below it is left.
[[noreturn]] void follow(const Command& command, char* const* argv, char* const* envp, int report) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  set_all_signals(SIG_IGN, true);
  if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
  ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
  int failed[2];
  if (::pipe2(failed, O_CLOEXEC) != 0) {
    send(report, {Report::not_started, errno});
    ::_exit(0);
  }
  const pid_t child = ::_Fork();
  if (child == 0) {
    ::close(report);
    ::close(failed[0]);
    become_child(command, argv, envp, failed[1]);
  }
  if (child < 0) {
    send(report, {Report::not_started, errno});
    ::_exit(0);
  }
  ::close(failed[1]);
  int error = 0;
  ssize_t got;
  do {
    got = ::read(failed[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(failed[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    send(report, {Report::not_started, error});
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  send(report, {Report::started, 0});
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) break;  // none left
    if (ended == child) send(report, {Report::ended, status});
  }
  ::_exit(0);
}

// One report from the follower; false at the end of the pipe.
bool receive(int fd, Report& report) {
  ssize_t got;
  do {
    got = ::read(fd, &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof report);
}

Exit exit_of(int status) {
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    return Exit{static_cast<std::uint32_t>(128 + signal), signal};
  }
  return Exit{static_cast<std::uint32_t>(WEXITSTATUS(status)), 0};
}

}  // namespace

Result<Process> Process::start_following(const Command& command) {
  if (command.output != kNoHandle || command.inherit_signals) {
    return fail("a followed child takes neither an output nor the launcher's signals");
  }
  std::error_code ec;
  std::filesystem::path program = std::filesystem::absolute(command.program, ec);
  if (ec) return std::unexpected(system_error("absolute", command.program, ec));
  std::vector<std::string> argv_texts{program.string()};
  argv_texts.insert(argv_texts.end(), command.arguments.begin(), command.arguments.end());
  std::vector<std::string> env_texts = child_environment(command);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(system_error("pipe"));
  const pid_t follower = ::_Fork();
  if (follower == 0) {
    ::close(report[0]);
    follow(command, argv.data(), envp.data(), report[1]);
  }
  const int fork_error = errno;
  ::close(report[1]);
  if (follower < 0) {
    ::close(report[0]);
    return std::unexpected(system_error("fork", fork_error));
  }
  Process process(follower, report[0]);
  Report first{};
  if (!receive(report[0], first)) return fail("spawn " + program.string() + ": the follower ended at once");
  if (first.kind == Report::started) return process;
  (void)process.wait_all();
  if (command.directory.empty()) return std::unexpected(system_error("spawn", program, first.value));
  return std::unexpected(system_error("spawn " + program.string() + " in", command.directory, first.value));
}

Result<Exit> Process::followed_exit(Handle pipe) {
  Report report{};
  if (!receive(pipe, report) || report.kind != Report::ended) {
    return fail("the game's follower ended without telling how the game ended");
  }
  return exit_of(report.value);
}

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

void end_by(int signal) {
  std::fflush(nullptr);
  struct rlimit no_core {};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);  // a signal whose default action is not to end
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
  if (command.follow_descendants) return start_following(command);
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
  // Handlers this process installed are reset by the exec itself.
  short flags = command.inherit_signals ? 0 : POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (command.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  int rc = ::posix_spawnattr_setsigdefault(setup.attr(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(setup.attr(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(setup.attr(), 0);
  if (rc == 0) rc = ::posix_spawnattr_setflags(setup.attr(), flags);
  if (command.output != -1) {
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(setup.actions(), command.output, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(setup.actions(), 2, "/dev/null", O_WRONLY, 0);
  }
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
  if (handle_ != kNoHandle) ::close(handle_);
}

Result<Exit> Process::wait() {
  if (handle_ != kNoHandle) return followed_exit(handle_);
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

Result<void> Process::wait_all() {
  if (handle_ == kNoHandle || pid_ <= 0) return {};
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(system_error("waitpid"));
  pid_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("the game's processes could not be followed to their end");
  }
  return {};
}

bool runs_here(std::string_view head) {
  if (head.starts_with("#!")) return true;
  // An ELF program: the same class, byte order and machine as this process's own program.
  std::ifstream self("/proc/self/exe", std::ios::binary);
  char own[20] = {};
  if (!self.read(own, sizeof own) || head.size() < sizeof own) return false;
  std::string_view mine(own, sizeof own);
  return head.substr(0, 6) == mine.substr(0, 6) && mine.starts_with("\x7f" "ELF") && head.substr(18, 2) == mine.substr(18, 2);
}

namespace {

// A descriptor closed on every path.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> output_of(Command command, std::size_t limit, std::chrono::seconds time) {
  const std::string name = command.program.string();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(system_error("pipe"));
  Descriptor read_end{ends[0]}, write_end{ends[1]};
  command.output = write_end.fd;
  // In a group of its own, so that what it starts in turn (and may leave holding the output)
  // ends with it.
  command.own_group = true;
  VK_TRY_ASSIGN(auto started, Process::start(command));
  ::close(write_end.fd);
  write_end.fd = -1;
  // The group keeps its id while the child is not waited for, even after the child has ended.
  const int group = started.pid();
  auto stop = [&](std::string why) -> Result<std::string> {
    ::kill(-group, SIGKILL);
    (void)started.wait();
    return fail(name + " " + why);
  };
  Descriptor ended{static_cast<int>(::syscall(SYS_pidfd_open, started.pid(), 0))};
  if (ended.fd < 0) return stop("cannot be watched: " + system_error("pidfd_open").text());

  const auto deadline = std::chrono::steady_clock::now() + time;
  std::string out;
  bool open = true;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return stop(fmt::format("did not end within {} s", time.count()));
    pollfd fds[2] = {{ended.fd, POLLIN, 0}, {open ? read_end.fd : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return stop("cannot be watched: " + system_error("poll").text());
    if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char block[4096];
      ssize_t got = ::read(read_end.fd, block, sizeof block);
      if (got < 0 && errno != EINTR && errno != EAGAIN) return stop("cannot be read: " + system_error("read").text());
      if (got == 0) open = false;
      if (got > 0) out.append(block, static_cast<std::size_t>(got));
      if (out.size() > limit) return stop(fmt::format("printed more than {} bytes", limit));
      continue;
    }
    // Its output is read to the end before its exit counts, so nothing it printed is lost.
    if (!open && (fds[0].revents & POLLIN) != 0) break;
  }
  ::kill(-group, SIGKILL);
  VK_TRY_ASSIGN(auto exit, started.wait());
  if (exit.code != 0) return fail(fmt::format("{} exited with status {}", name, exit.code));
  return out;
}

}  // namespace vk::os
