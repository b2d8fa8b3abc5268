/*
 * Starts programs with fork and execve and turns their wait status into one number. run() feeds
 * the input, drains both outputs until they end and then reaps the program; Background sends the
 * output to files and leaves the program running. Both build their Exec before the fork, so that
 * the child has little to do but system calls. Background stores the status once the program is
 * reaped and checks it before using the pid again, because the system may by then have given that
 * pid to another process.
 */
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vk::test {
namespace {

// A normal exit gives its own code; an end by signal 9 gives 128 + 9 = 137.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The argument and environment arrays of execve, prepared before fork.
struct Exec {
  explicit Exec(const Launch& launch) : env(environment_with(launch.env)), args(launch.argv) {
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
  std::vector<std::string> env, args;
  // Pointers into env and args, each list ended by the null that execve needs; changing those
  // strings or copying the object would break them.
  std::vector<char*> envp, argv;
};

// A raw pseudo-terminal as a pipe: [0] the side this process reads, [1] the program's side.
bool open_terminal(int ends[2]) {
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = 80;
  if (::openpty(&ends[0], &ends[1], nullptr, nullptr, &size) != 0) return false;
  // Raw mode keeps the terminal from turning each \n the program writes into \r\n.
  struct termios mode {};
  if (::tcgetattr(ends[1], &mode) == 0) {
    ::cfmakeraw(&mode);
    ::tcsetattr(ends[1], TCSANOW, &mode);
  }
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  return true;
}

}  // namespace

std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    // A changed name is dropped here even when it gets a new value, so it cannot appear twice; a
    // name with nullopt is not added back below.
    if (!changes.contains(name)) out.push_back(std::move(text));
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

Finished run(const Launch& launch) {
  Finished done;
  int in[2], out[2], err[2];
  // O_CLOEXEC closes the pipe ends at execve, while the copies that dup2 makes on 0, 1 and 2 stay
  // open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      !(launch.terminal_stderr ? open_terminal(err) : ::pipe2(err, O_CLOEXEC) == 0)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return done;
  }
  Exec exec(launch);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The folder changes before execve, so a relative argv[0] is looked up from launch.cwd. PATH
    // is not searched.
    if (launch.cwd && ::chdir(launch.cwd->c_str()) != 0) ::_exit(126);
    ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return done;
  }
  std::string_view input = launch.input;
  while (!input.empty()) {
    ssize_t n = ::write(in[1], input.data(), input.size());
    if (n <= 0) break;
    input.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(in[1]);

  // Watching both outputs at once keeps the program from blocking on one full pipe while this
  // process waits on the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&done.out, &done.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        // A pseudo-terminal whose program side has closed fails with EIO instead of returning 0,
        // so an error other than EINTR counts as the end too.
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips a negative descriptor.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  done.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The child exits with 127 when execve fails; a program that ends with 127 by itself but wrote
  // to stderr is not reported.
  if (done.status == 127 && done.err.empty()) ADD_FAILURE() << "cannot start " << launch.argv[0];
  return done;
}

Background::Background(const Launch& launch, const std::filesystem::path& out,
                       const std::filesystem::path& err)
    : own_group_(launch.own_group) {
  Exec exec(launch);
  int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out_fd < 0 || err_fd < 0 || null_fd < 0) {
    ADD_FAILURE() << "cannot open the output files: " << std::strerror(errno);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (launch.own_group) ::setpgid(0, 0);
    if (launch.cwd && ::chdir(launch.cwd->c_str()) != 0) ::_exit(126);
    ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  ::close(null_fd);
  if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
}

Background::~Background() {
  if (pid_ <= 0 || status_) return;
  ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
  wait();
}

void Background::signal(int number) const {
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

void Background::signal_group(int number) const {
  if (pid_ > 0 && !status_) ::kill(-pid_, number);
}

int Background::wait() {
  // -1 stands for a program that was never started.
  if (status_ || pid_ <= 0) return status_.value_or(-1);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = decode(status);
  return *status_;
}

std::optional<int> Background::wait(double seconds) {
  // Time is counted in sleeps of 10 ms, not by a clock, so wait(0) on a running program polls,
  // sleeps once and polls again.
  for (double waited = 0; !poll() && waited <= seconds; waited += 0.01) ::usleep(10000);
  return status_;
}

std::optional<int> Background::poll() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = decode(status);
  return status_;
}

Finished run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Launch launch;
  launch.argv = argv;
  for (const auto& entry : env) {
    // Splits at the first '=': "A=b=c" sets A to "b=c", and a bare "A" sets it to the empty
    // string.
    auto eq = entry.find('=');
    launch.env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  return run(launch);
}

}  // namespace vk::test
