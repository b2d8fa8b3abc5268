// The test game's system on POSIX: descriptors, /proc/self/exe, process groups, signals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "tests/support/game/system.h"

namespace game {

namespace {

int signal_number(const std::string& name) {
  static const std::map<std::string, int> names{
      {"SEGV", SIGSEGV}, {"ILL", SIGILL}, {"FPE", SIGFPE},   {"BUS", SIGBUS},   {"ABRT", SIGABRT},
      {"SYS", SIGSYS},   {"TRAP", SIGTRAP}, {"TERM", SIGTERM}, {"KILL", SIGKILL}, {"INT", SIGINT}};
  auto it = names.find(name);
  // A name outside the table is read as a number: "9" gives 9, and a word without digits gives 0,
  // for which raise() sends nothing and die_by() returns.
  return it != names.end() ? it->second : std::atoi(name.c_str());
}

}  // namespace

std::vector<int> open_descriptors() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // The scan is capped at 65536 because each number costs a system call; a limit of 1024 checks 0
  // to 1023.
  int last = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 65536 ? 65536 : static_cast<int>(limit.rlim_cur);
  std::vector<int> out;
  for (int fd = 0; fd < last; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) out.push_back(fd);
  }
  return out;
}

std::filesystem::path own_path(std::error_code& ec) { return std::filesystem::read_symlink("/proc/self/exe", ec); }

bool leads_own_group() { return ::getpgrp() == ::getpid(); }

long own_id() { return ::getpid(); }

bool leave_behind(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> texts{program.string()};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  // These pointers refer into `texts`, which must not change until execv has used them.
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  const pid_t middle = ::fork();
  if (middle < 0) return false;
  // The middle process opens a new session, forks the program and exits, so the program is
  // orphaned at once. _exit also ends a grandchild whose execv failed, without running the exit
  // handlers copied from this process.
  if (middle == 0) {
    ::setsid();
    if (::fork() == 0) ::execv(argv[0], argv.data());
    ::_exit(0);
  }
  int status = 0;
  // Collects the middle process so that it does not stay a zombie.
  return ::waitpid(middle, &status, 0) == middle;
}

void wait_for_end(long id) {
  // A process already ended and waited for is not there to watch.
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0));
  if (ended < 0) return;
  // A pidfd turns readable when its process ends, which also works for a process that is not our
  // child, unlike waitpid.
  pollfd watch{ended, POLLIN, 0};
  while (::poll(&watch, 1, -1) < 0) {
  }
  ::close(ended);
}

void die_by(const std::string& name) {
  int number = signal_number(name);
  ::signal(number, SIG_DFL);
  ::raise(number);
}

}  // namespace game
