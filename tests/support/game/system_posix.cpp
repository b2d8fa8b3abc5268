// The test game's system on POSIX: descriptors, /proc/self/exe, process groups, signals.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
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
  return it != names.end() ? it->second : std::atoi(name.c_str());
}

}  // namespace

std::vector<int> open_descriptors() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  int last = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 65536 ? 65536 : static_cast<int>(limit.rlim_cur);
  std::vector<int> out;
  for (int fd = 0; fd < last; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) out.push_back(fd);
  }
  return out;
}

std::filesystem::path own_path(std::error_code& ec) { return std::filesystem::read_symlink("/proc/self/exe", ec); }

bool leads_own_group() { return ::getpgrp() == ::getpid(); }

void die_by(const std::string& name) {
  int number = signal_number(name);
  ::signal(number, SIG_DFL);
  ::raise(number);
}

}  // namespace game
