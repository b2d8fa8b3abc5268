// A stand-in for the game in tests. Each start appends what it saw (arguments, working directory,
// "VOSKELIN_RENDER_HANDOFF", the descriptors open at its start, whether it leads its own
// process group) as one JSON line to "game.log" beside the executable, then follows
// line N of "game.script" beside it for its N-th start (from 0):
//   [sleep MILLISECONDS | wait FILE]... (exit CODE | signal NAME)
// e.g. "exit 75", "sleep 200 exit 0", "signal SEGV", "wait go exit 1" (until a file "go" appears
// beside it; 60 seconds at most). A missing script or line means "exit 0".
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

int count_lines(const fs::path& path) {
  std::ifstream in(path);
  int count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

std::string script_line(const fs::path& path, int index) {
  std::ifstream in(path);
  std::string line;
  for (int i = 0; i <= index; ++i) {
    if (!std::getline(in, line)) return "exit 0";
  }
  return line;
}

int signal_number(const std::string& name) {
  static const std::map<std::string, int> names{
      {"SEGV", SIGSEGV}, {"ILL", SIGILL}, {"FPE", SIGFPE},   {"BUS", SIGBUS},   {"ABRT", SIGABRT},
      {"SYS", SIGSYS},   {"TRAP", SIGTRAP}, {"TERM", SIGTERM}, {"KILL", SIGKILL}, {"INT", SIGINT}};
  auto it = names.find(name);
  return it != names.end() ? it->second : std::atoi(name.c_str());
}

// Descriptors open when the program starts, before it opens any of its own.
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

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "test game: %s\n", why.c_str());
  std::exit(99);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> descriptors = open_descriptors();
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) fail("cannot find itself: " + ec.message());
  fs::path folder = self.parent_path();
  fs::path log = folder / "game.log";

  int index = count_lines(log);
  nlohmann::json record;
  record["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) record["args"].push_back(argv[i]);
  record["cwd"] = fs::current_path(ec).string();
  const char* handoff = std::getenv("VOSKELIN_RENDER_HANDOFF");
  record["handoff"] = handoff != nullptr ? nlohmann::json(handoff) : nlohmann::json(nullptr);
  record["fds"] = descriptors;
  record["own_group"] = ::getpgrp() == ::getpid();
  {
    std::ofstream out(log, std::ios::app);
    out << record.dump() << "\n";
    if (!out.good()) fail("cannot write " + log.string());
  }

  std::istringstream words(script_line(folder / "game.script", index));
  std::string word;
  while (words >> word) {
    if (word == "sleep") {
      long ms = 0;
      words >> ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (word == "wait") {
      words >> word;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!fs::exists(folder / word, ec)) {
        if (std::chrono::steady_clock::now() > deadline) fail("waited in vain for " + word);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else if (word == "say") {
      words >> word;
      std::printf("%s\n", word.c_str());
      std::fflush(stdout);
    } else if (word == "exit") {
      int code = 0;
      words >> code;
      return code;
    } else if (word == "signal") {
      words >> word;
      int number = signal_number(word);
      ::signal(number, SIG_DFL);
      ::raise(number);
      fail("still alive after signal " + word);
    } else {
      fail("unknown script word " + word);
    }
  }
  return 0;
}
