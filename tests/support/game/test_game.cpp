// A stand-in for the game in tests. Each start appends what it saw (arguments, working directory,
// "VOSKELIN_RENDER_HANDOFF", the descriptors open at its start, whether it leads its own
// process group) as one JSON line to "game.log" beside the executable, then follows
// line N of "game.script" beside it for its N-th start (from 0):
//   [sleep MILLISECONDS | wait FILE | say WORD | leave FILE]... (exit CODE | signal NAME)
// e.g. "exit 75", "sleep 200 exit 0", "signal SEGV", "wait go exit 1" (until a file "go" appears
// beside it; 60 seconds at most). "leave FILE" leaves a process behind that outlives the game
// (on POSIX nobody's child, in a session of its own): once the game has ended it writes "alone"
// beside the game, then waits for FILE as "wait" does and ends. A missing script or line means
// "exit 0".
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

#include "tests/support/game/system.h"

namespace {

namespace fs = std::filesystem;

// Paths from and to UTF-8 text: a std::string would be widened byte by byte on Windows.
fs::path path_of(const std::string& utf8) {
  return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}
std::string text_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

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

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "test game: %s\n", why.c_str());
  std::exit(99);
}

// Waits up to 60 seconds for `folder`/`name` to appear.
void wait_for(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(folder / path_of(name), ec)) {
    if (std::chrono::steady_clock::now() > deadline) fail("waited in vain for " + name);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> descriptors = game::open_descriptors();
  std::error_code ec;
  fs::path self = game::own_path(ec);
  if (ec) fail("cannot find itself: " + ec.message());
  fs::path folder = self.parent_path();
  // The process "leave" left behind: "--left GAME_PID FILE". It is no start of the game.
  if (argc == 4 && std::string(argv[1]) == "--left") {
    game::wait_for_end(std::atol(argv[2]));
    std::ofstream(folder / "alone") << "";
    wait_for(folder, argv[3]);
    return 0;
  }
  fs::path log = folder / "game.log";

  int index = count_lines(log);
  nlohmann::json record;
  record["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) record["args"].push_back(argv[i]);
  record["cwd"] = text_of(fs::current_path(ec));
  const char* handoff = std::getenv("VOSKELIN_RENDER_HANDOFF");
  record["handoff"] = handoff != nullptr ? nlohmann::json(handoff) : nlohmann::json(nullptr);
  record["fds"] = descriptors;
  record["own_group"] = game::leads_own_group();
  {
    std::ofstream out(log, std::ios::app);
    out << record.dump() << "\n";
    if (!out.good()) fail("cannot write " + text_of(log));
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
      wait_for(folder, word);
    } else if (word == "leave") {
      words >> word;
      if (!game::leave_behind(self, {"--left", std::to_string(game::own_id()), word})) fail("cannot leave " + word);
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
      game::die_by(word);
      fail("still alive after signal " + word);
    } else {
      fail("unknown script word " + word);
    }
  }
  return 0;
}
