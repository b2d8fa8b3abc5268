// The game runner with the real test game: the restart protocol, the 20-second rule on a
// scripted clock (and once in real time), start failures and the failure labels.
#include "play/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/test_game.h"

namespace vk::play {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::ScriptedClock;
using test::TempDir;

// The argument lists of the first, second and third start, in that order. Both restarts put the
// game's own flag behind "--".
const std::vector<std::string> no_args;
const std::vector<std::string> separate{"--render-thread", "separate", "--", "--voskelin-render-attempt"};
const std::vector<std::string> safe{"--render-thread", "safe", "--", "--safe-render"};

// Checks that the recorded starts are the first `count` of the protocol, all in the game folder.
void expect_starts(const fs::path& folder, std::size_t count, const std::string& name) {
  auto starts = test::game_starts(folder);
  // The fatal check guards the loop, which indexes a table of three. It leaves only this helper,
  // and the calling test goes on.
  ASSERT_EQ(starts.size(), count) << name;
  const std::vector<std::string>* args[] = {&no_args, &separate, &safe};
  for (std::size_t i = 0; i < starts.size(); ++i) {
    EXPECT_EQ(starts[i].args, *args[i]) << name << ", start " << i;
    // The game reports the resolved folder, so links in the path of the temporary folder have to
    // be resolved here too.
    EXPECT_EQ(starts[i].cwd, fs::canonical(folder).string()) << name << ", start " << i;
    // Only the first start carries the handoff value "1". In the restarts it must be absent, not
    // merely empty.
    EXPECT_EQ(starts[i].handoff, i == 0 ? std::optional<std::string>("1") : std::nullopt)
        << name << ", start " << i;
    EXPECT_TRUE(starts[i].own_group) << name << ", start " << i;
  }
}

TEST(Runner, RestartProtocol) {
  // The script has one line and `runs` one scripted duration for each start that could happen,
  // while `starts` says how many should. Spare entries show that the runner stopped: with 0 s, 20
  // s and 1 s and two starts, the third is left over.
  struct Case {
    const char* name;
    const char* script;
    std::vector<milliseconds> runs;
    std::size_t starts;
    std::uint32_t exit_code;
    int signal;
  } cases[] = {
      {"success at once", "exit 0", {1s}, 1, 0, 0},
      {"failure at once", "exit 1", {1s}, 1, 1, 0},
      {"other code at once", "exit 3", {1s}, 1, 3, 0},
      {"crash at once", "signal ABRT", {1s}, 1, 128 + SIGABRT, SIGABRT},
      {"restart then success", "exit 75\nexit 0", {0s, 1s}, 2, 0, 0},
      {"slow restart request still restarts", "exit 75\nexit 0", {30s, 1s}, 2, 0, 0},
      {"restart then crash after 5 s: safe mode", "exit 75\nsignal SEGV\nexit 4", {0s, 5s, 1s}, 3, 4, 0},
      {"restart then 30 s and exit 1: no safe mode", "exit 75\nexit 1\nexit 0", {0s, 30s, 1s}, 2, 1, 0},
      {"exactly 20 s counts as long", "exit 75\nexit 1\nexit 0", {0s, 20s, 1s}, 2, 1, 0},
      {"just under 20 s counts as short", "exit 75\nexit 1\nexit 0", {0s, 19999ms, 1s}, 3, 0, 0},
      {"long run ending in a crash is returned", "exit 75\nsignal SEGV\nexit 0", {0s, 25s}, 2, 128 + SIGSEGV, SIGSEGV},
      {"75 is only special after the first start", "exit 75\nexit 75\nexit 75", {0s, 1s, 1s}, 3, 75, 0},
      {"safe mode's failure is returned", "exit 75\nexit 2\nsignal SEGV", {0s, 1s, 2s}, 3, 128 + SIGSEGV, SIGSEGV},
  };
  // Take the crash after 5 s: the first start exits with 75, so a second follows. It dies by
  // SIGSEGV in under 20 s, which leads to safe mode, whose exit code 4 is the result. At exactly
  // 20 s the second result would have been final.
  for (const auto& c : cases) {
    TempDir dir;
    fs::path exe = test::install_game(dir / "game", c.script);
    ScriptedClock clock(c.runs);
    Outcome outcome = run(exe, clock.clock());
    EXPECT_FALSE(outcome.start_error.has_value()) << c.name;
    EXPECT_EQ(outcome.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(outcome.signal, c.signal) << c.name;
    // The time reported is that of the last start alone, not a sum: 1 s in the case of 0 s, 5 s
    // and 1 s.
    EXPECT_EQ(outcome.elapsed, c.runs[c.starts - 1]) << c.name;
    expect_starts(dir / "game", c.starts, c.name);
  }
}

// A process that the game leaves behind, in a session of its own and nobody's child, is waited
// for before the next start and before the run ends; the run's time is the game's own.
TEST(Runner, WaitsForEveryProcessTheGameLeftBehind) {
  struct Case {
    const char* name;
    const char* script;
    std::uint32_t exit_code;
    milliseconds elapsed;  // of the last start, as the clock counts it
  } cases[] = {
      {"exit 0", "leave go exit 0", 0, 1s},
      {"exit 3", "leave go exit 3", 3, 1s},
      {"restart", "leave go exit 75\nexit 0", 0, 2s},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path exe = test::install_game(dir.path(), c.script);
    ScriptedClock clock({1s, 2s});
    // Atomic because this thread looks at it while the other may be setting it. `outcome` is plain
    // and must not be read before the join.
    std::atomic<bool> returned = false;
    Outcome outcome;
    std::thread running([&] {
      outcome = run(exe, clock.clock());
      returned = true;
    });
    // "alone" appears once the game's own process has ended.
    const auto until = std::chrono::steady_clock::now() + 60s;
    // The error_code overload keeps a failed look from throwing, and the deadline turns a game
    // that doesn't get this far into a failed check instead of a hang.
    for (std::error_code ec; !fs::exists(dir / "alone", ec) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    // EXPECT and not ASSERT from here to the join: leaving early would destroy a thread that is
    // still joinable, which ends the whole test program.
    EXPECT_TRUE(fs::exists(dir / "alone")) << c.name;
    EXPECT_FALSE(returned) << c.name << ": the run ended while a process of the game was left";
    // In the restart case exit code 75 is already known by now, but the second start has to hold
    // back while a process is left.
    EXPECT_EQ(test::game_starts(dir.path()).size(), 1u) << c.name << ": started again meanwhile";
    // This file is what the left process waits for. Without it the join would not return.
    test::write_file(dir / "go", "");
    running.join();
    EXPECT_FALSE(outcome.start_error) << c.name;
    EXPECT_EQ(outcome.exit_code, c.exit_code) << c.name;
    // The clock gives 1 s to the first start and 2 s to the second, so the restart case reports 2
    // s, and the time spent waiting for the left process doesn't count.
    EXPECT_EQ(outcome.elapsed, c.elapsed) << c.name;
  }
}

TEST(Runner, TheGameGetsOnlyTheStandardDescriptors) {
  // Descriptors a library left without close-on-exec: a live socket, a pipe, a file.
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  int pipe[2] = {-1, -1};
  ASSERT_EQ(::pipe(pipe), 0);
  TempDir dir;
  test::write_file(dir / "file", "x");
  // Opened without O_CLOEXEC, like the pipe and the socket, so a plain fork and exec would pass it
  // on.
  int file = ::open((dir / "file").c_str(), O_RDONLY);
  ASSERT_GE(socket, 0);
  ASSERT_GE(file, 0);
  // The test itself may run with one of the three closed, so the expected list is what is open
  // here and not a fixed 0, 1, 2.
  std::vector<int> standard;
  for (int fd : {0, 1, 2}) {
    if (::fcntl(fd, F_GETFD) != -1) standard.push_back(fd);
  }

  // The script asks for one restart, so both kinds of start are checked. The extra descriptors
  // stay open until the run is over, or the test would prove nothing.
  Outcome outcome = run(test::install_game(dir / "game", "exit 75\nexit 0"));
  for (int fd : {socket, pipe[0], pipe[1], file}) ::close(fd);
  EXPECT_EQ(outcome.exit_code, 0u);
  auto starts = test::game_starts(dir / "game");
  ASSERT_EQ(starts.size(), 2u);
  for (const auto& start : starts) EXPECT_EQ(start.fds, standard);
}

TEST(Runner, MissingExecutableIsOneFailedStart) {
  TempDir dir;
  ScriptedClock clock({2s});
  Outcome outcome = run(dir / "game" / "voskelin.x86_64", clock.clock());
  ASSERT_TRUE(outcome.start_error.has_value());
  // The folder in the message is the one that holds the program, since that is where the game is
  // started. It doesn't exist here either.
  EXPECT_EQ(outcome.start_error->text(), "spawn " + (dir / "game" / "voskelin.x86_64").string() + " in " +
                                             (dir / "game").string() + ": No such file or directory");
  // A failed start is timed by the clock like any other, and no second one follows.
  EXPECT_EQ(outcome.elapsed, 2s);
  EXPECT_EQ(failure_label(outcome.start_error.has_value(), outcome.exit_code, outcome.signal), "spawn");
}

TEST(Runner, ShortFailureAfterRestartGoesToSafeModeOnTheRealClock) {
  TempDir dir;
  // The sleeps are in milliseconds. The second start crashes after 100 ms, well under 20 seconds,
  // so the third line runs in safe mode.
  fs::path exe = test::install_game(dir / "game", "exit 75\nsleep 100 signal SEGV\nsleep 50 exit 0");
  Outcome outcome = run(exe);
  EXPECT_FALSE(outcome.start_error.has_value());
  EXPECT_EQ(outcome.exit_code, 0u);
  // Only the last start is timed, so its own sleep of 50 ms is the lower bound.
  EXPECT_GE(outcome.elapsed, 50ms);
  EXPECT_LT(outcome.elapsed, 20s);
  expect_starts(dir / "game", 3, "real clock");
}

// The one test of the 20-second rule on the real clock: it takes 20 seconds.
TEST(Runner, TwentySecondsOnTheRealClockEndTheRun) {
  TempDir dir;
  // The second start lasts 100 ms beyond the limit, so its failure is final. The third line would
  // give 0, so an exit code of 1 shows that it was not used.
  fs::path exe = test::install_game(dir / "game", "exit 75\nsleep 20100 exit 1\nexit 0");
  Outcome outcome = run(exe);
  EXPECT_FALSE(outcome.start_error.has_value());
  EXPECT_EQ(outcome.exit_code, 1u);
  EXPECT_GE(outcome.elapsed, 20s);
  expect_starts(dir / "game", 2, "real clock");
}

TEST(Runner, CrashLabelsOfARealGame) {
  // The signals that a faulty program brings on itself count as a crash, while TERM and KILL,
  // which are usually sent from outside, are "nonzero". Code 139 is 128 + 11, the same number as a
  // SIGSEGV death, so the label has to come from the signal and not from the code.
  struct Case {
    const char* name;
    const char* script;
    std::uint32_t exit_code;
    const char* label;
  } cases[] = {
      {"SEGV", "signal SEGV", 128 + SIGSEGV, "crash"}, {"ILL", "signal ILL", 128 + SIGILL, "crash"},
      {"FPE", "signal FPE", 128 + SIGFPE, "crash"},    {"BUS", "signal BUS", 128 + SIGBUS, "crash"},
      {"ABRT", "signal ABRT", 128 + SIGABRT, "crash"}, {"SYS", "signal SYS", 128 + SIGSYS, "crash"},
      {"TRAP", "signal TRAP", 128 + SIGTRAP, "crash"}, {"TERM", "signal TERM", 128 + SIGTERM, "nonzero"},
      {"KILL", "signal KILL", 128 + SIGKILL, "nonzero"},
      // The code a SIGSEGV death is reported with, but returned by the game itself.
      {"exit 139", "exit 139", 139, "nonzero"},       {"exit 1", "exit 1", 1, "nonzero"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Outcome outcome = run(test::install_game(dir / "game", c.script));
    EXPECT_FALSE(outcome.start_error.has_value()) << c.name;
    EXPECT_EQ(outcome.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(failure_label(outcome.start_error.has_value(), outcome.exit_code, outcome.signal), c.label) << c.name;
  }
}

TEST(Runner, FailureLabelOfExitCodes) {
  // No signal is passed here, so the code alone decides. A failed start outranks any code, even 0
  // and 0xC0000005. 0xC0000406 shows that crashes are picked by value: a leading 0xC is not
  // enough.
  struct Case {
    bool start_failed;
    std::uint32_t exit_code;
    const char* label;
  } cases[] = {
      {true, 0, "spawn"},           {true, 0xC0000005, "spawn"},  {false, 0xC0000005, "crash"},
      {false, 0xC000001D, "crash"}, {false, 0xC0000094, "crash"}, {false, 0xC00000FD, "crash"},
      {false, 0xC0000374, "crash"}, {false, 0xC0000409, "crash"}, {false, 0xC0000406, "nonzero"},
      {false, 1, "nonzero"},        {false, 75, "nonzero"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_label(c.start_failed, c.exit_code), c.label) << std::hex << c.exit_code << " " << c.start_failed;
  }
}

}  // namespace
}  // namespace vk::play
