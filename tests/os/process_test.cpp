// Child processes: exit codes and signals, arguments, working directory, added environment,
// start failures reported as errors, and the list of running children.
#include "os/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <optional>
#include <thread>

#include "tests/support/temp_dir.h"

namespace vk::os {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using namespace std::chrono_literals;

// Every test of a child holds for a followed one too (Command::follow_descendants).
constexpr bool kFollowed[] = {false, true};

// Runs the script to its end and collects everything it started, so no process of one case is left
// running beside the next. It returns a value, which rules out ASSERT: a failed start or wait is
// recorded with EXPECT and a default Exit comes back, so the returned value alone does not prove
// that the child ran.
Exit run_shell(const std::string& script, const fs::path& directory = {},
               std::vector<std::pair<std::string, std::string>> environment = {}, bool follow = false) {
  Command command{"/bin/sh", {"-c", script}, directory, std::move(environment)};
  command.follow_descendants = follow;
  auto process = Process::start(command);
  EXPECT_TRUE(process.has_value()) << (process ? "" : process.error().text());
  if (!process) return {};
  auto exit = process->wait();
  EXPECT_TRUE(exit.has_value()) << (exit ? "" : exit.error().text());
  EXPECT_TRUE(process->wait_all());
  return exit.value_or(Exit{});
}

TEST(Process, ReportsExitCodesAndKillingSignals) {
  struct Case {
    const char* name;
    const char* script;
    // Exit code first, then the killing signal, 0 when the child ended by itself. A killed child
    // gets the shell's convention of 128 plus the signal: SIGTERM is 15, so the case expects {143,
    // 15}.
    Exit exit;
  } cases[] = {
      {"zero", "exit 0", {0, 0}},
      {"code", "exit 75", {75, 0}},
      {"high code", "exit 255", {255, 0}},
      {"segv", "kill -SEGV $$", {128 + SIGSEGV, SIGSEGV}},
      {"term", "kill -TERM $$", {128 + SIGTERM, SIGTERM}},
      {"kill", "kill -KILL $$", {128 + SIGKILL, SIGKILL}},
  };
  for (bool follow : kFollowed) {
    for (const auto& c : cases) EXPECT_EQ(run_shell(c.script, {}, {}, follow), c.exit) << c.name << follow;
  }
}

// A followed child's descendants, however they detach, are waited for by wait_all(); wait()
// tells how the child itself ended.
TEST(Process, AFollowedChildIsWaitedForWithAllItStarted) {
  TempDir dir;
  // Opening a FIFO for reading blocks until it is opened for writing, which keeps the descendant
  // alive for as long as the test needs it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The background job moves to a session of its own through setsid and the shell exits with 7 at
  // once, so the descendant is left without its parent and outside the shell's session.
  Command command{"/bin/sh", {"-c", "setsid sh -c 'cat fifo > copied' </dev/null & exit 7"}, dir.path(), {}};
  command.follow_descendants = true;
  auto process = Process::start(command);
  ASSERT_TRUE(process) << process.error().text();
  // The FIFO has no writer yet, so this would hang if wait() waited for the descendant as well.
  EXPECT_EQ(process->wait().value_or(Exit{}), (Exit{7, 0}));
  std::atomic<bool> all = false;
  // wait_all() blocks until the FIFO is written to, which happens on this thread, so it needs a
  // thread of its own.
  std::thread waiting([&] {
    EXPECT_TRUE(process->wait_all());
    all = true;
  });
  // The one left behind reads until the other end is closed: it cannot have ended yet.
  EXPECT_FALSE(all);
  // Writing and closing gives cat its byte and then the end of the file; it ends, and wait_all()
  // can return.
  test::write_file(dir / "fifo", "x");
  waiting.join();
  EXPECT_EQ(test::read_file(dir / "copied"), "x");
}

TEST(Process, PassesArgumentsDirectoryAndEnvironment) {
  for (bool follow : kFollowed) {
  TempDir dir;
  fs::create_directories(dir / "work dir");
  ::setenv("VK_PROCESS_TEST_KEPT", "kept", 1);
  ::setenv("VK_PROCESS_TEST_REPLACED", "old", 1);
  // printf repeats its format for each argument, so "two words", "" and "*" come out as "two
  // words||*|": the empty one shows as two bars together, and the star is not expanded. The "sh"
  // before them only fills $0.
  auto process = Process::start({"/bin/sh",
                                 {"-c", "printf '%s|' \"$@\" > out; pwd >> out; env | grep '^VK_PROCESS_TEST' | sort >> out",
                                  "sh", "two words", "", "*"},
                                 dir / "work dir",
                                 {{"VK_PROCESS_TEST_REPLACED", "new"}, {"VK_PROCESS_TEST_ADDED", "a=b"}},
                                 false, kNoHandle, false, follow});
  ASSERT_TRUE(process.has_value()) << process.error().text();
  // A failed wait turns into exit code 1 here, so that it cannot pass for success.
  ASSERT_EQ(process->wait().value_or(Exit{1, 0}), (Exit{0, 0}));
  ::unsetenv("VK_PROCESS_TEST_KEPT");
  ::unsetenv("VK_PROCESS_TEST_REPLACED");
  EXPECT_EQ(test::read_file(dir / "work dir" / "out"),
            "two words||*|" + (dir / "work dir").string() +
                "\nVK_PROCESS_TEST_ADDED=a=b\nVK_PROCESS_TEST_KEPT=kept\nVK_PROCESS_TEST_REPLACED=new\n")
        << follow;
  }
}

// A blocked mask and ignored signals survive both fork and exec, so the child would inherit them
// from this process unless the start resets them. The old mask and the old SIGPIPE action are put
// back at the end for the tests that follow.
TEST(Process, ChildStartsWithDefaultSignalsEvenWhenTheParentBlocksOrIgnoresThem) {
  TempDir dir;
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  for (bool follow : kFollowed) {
    Exit exit = run_shell("exec grep -E '^Sig(Blk|Ign)' /proc/self/status > out", dir.path(), {}, follow);
    EXPECT_EQ(exit, (Exit{0, 0}));
    // Masks in hexadecimal, bit n-1 for signal n.
    auto text = test::read_file(dir / "out");
    unsigned long long blocked = 0;
    unsigned long long ignored = 0;
    // A space in the format matches any run of white space, the tab and the line break included,
    // so one call reads both lines.
    ASSERT_EQ(std::sscanf(text.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << text;
    EXPECT_EQ(blocked, 0u) << text << follow;
    // SIGPIPE is 13, so its bit is 12 and the mask 0x1000. Just this bit is checked among the
    // ignored signals, while the blocked mask has to be empty altogether.
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << text << follow;
  }
  ::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(Process, StartFailuresAreErrorsWithTheSystemText) {
  TempDir dir;
  // A valid script without any execute bit: exec refuses it even for root, so the case does not
  // depend on who runs the tests.
  test::write_file(dir / "plain", "#!/bin/sh\nexit 0\n");
  ::chmod((dir / "plain").c_str(), 0644);
  fs::create_directories(dir / "folder");
  struct Case {
    const char* name;
    Command command;
    std::string text;
  } cases[] = {
      {"missing program",
       {dir / "missing", {}, {}, {}},
       "spawn " + (dir / "missing").string() + ": No such file or directory"},
      {"not executable",
       {dir / "plain", {}, {}, {}},
       "spawn " + (dir / "plain").string() + ": Permission denied"},
      {"a folder",
       {dir / "folder", {}, {}, {}},
       "spawn " + (dir / "folder").string() + ": Permission denied"},
      {"missing directory",
       {"/bin/sh", {"-c", "exit 0"}, dir / "gone", {}},
       "spawn /bin/sh in " + (dir / "gone").string() + ": No such file or directory"},
  };
  for (bool follow : kFollowed) {
    // Taken by copy, since the command is changed for the round.
    for (auto c : cases) {
      c.command.follow_descendants = follow;
      auto process = Process::start(c.command);
      // The failure has to come from start() itself, not later as the exit code of a child that
      // could not run its program.
      ASSERT_FALSE(process.has_value()) << c.name << follow;
      EXPECT_EQ(process.error().text(), c.text) << c.name << follow;
    }
  }
}

// "bin/tool" exists below the test's folder but not below "run", so looking it up after the change
// of directory would not find it.
TEST(Process, RelativeProgramIsResolvedBeforeTheDirectoryChanges) {
  TempDir dir;
  test::write_file(dir / "bin" / "tool", "#!/bin/sh\npwd > out\n");
  ::chmod((dir / "bin" / "tool").c_str(), 0755);
  fs::create_directories(dir / "run");
  auto cwd = fs::current_path();
  fs::current_path(dir.path());
  auto process = Process::start({"bin/tool", {}, dir / "run", {}});
  // The current directory belongs to the whole process; it is put back before the ASSERT, which
  // would leave the test on a failure.
  fs::current_path(cwd);
  ASSERT_TRUE(process.has_value()) << process.error().text();
  EXPECT_EQ(process->wait().value_or(Exit{1, 0}), (Exit{0, 0}));
  EXPECT_EQ(test::read_file(dir / "run" / "out"), (dir / "run").string() + "\n");
}

TEST(Process, RunningChildrenAreSeenFromEveryThreadUntilTheyEnd) {
  TempDir dir;
  // The command name comes from the program's file name, so this child has one of its own.
  fs::create_symlink("/bin/sh", dir / "vk-held-child");
  // Loops until a file named "release" appears in its working directory, so the test decides when
  // it ends.
  Command held{dir / "vk-held-child", {"-c", "while [ ! -e release ]; do sleep 0.01; done"}, dir.path(), {}};
  auto seen = [] { return std::ranges::count(running_children(), std::string("vk-held-child")); };

  // Declared outside the thread so that the child can still be waited for after its starter has
  // ended.
  std::optional<Process> child;
  // Two latches hold the order: nothing is counted before the child is started, and the starting
  // thread stays alive until the first count is done.
  std::latch started(1);
  std::latch counted(1);
  std::thread starter([&] {
    auto process = Process::start(held);
    EXPECT_TRUE(process.has_value()) << (process ? "" : process.error().text());
    if (process) child.emplace(std::move(*process));
    // Reached even when the start failed, since EXPECT does not leave the function; otherwise the
    // main thread would wait forever.
    started.count_down();
    counted.wait();
  });
  started.wait();
  EXPECT_EQ(seen(), 1) << "a child of another thread, while that thread runs";
  counted.count_down();
  starter.join();
  ASSERT_TRUE(child);
  // Counted again now that the thread that started it is gone.
  EXPECT_EQ(seen(), 1);

  test::write_file(dir / "release", "");
  siginfo_t ended{};
  // WNOWAIT leaves the ended child uncollected, so wait() below can still fetch its exit.
  ASSERT_EQ(::waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT), 0);  // ended, not yet waited for
  EXPECT_EQ(seen(), 0);
  EXPECT_EQ(child->wait().value_or(Exit{1, 0}), (Exit{0, 0}));
}

TEST(Process, FaultSignals) {
  for (int s : {SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGABRT, SIGSYS, SIGTRAP}) EXPECT_TRUE(fault_signal(s)) << s;
  // 0 stands for a child that no signal killed.
  for (int s : {0, SIGTERM, SIGKILL, SIGINT, SIGHUP, SIGPIPE}) EXPECT_FALSE(fault_signal(s)) << s;
}

// What a program prints, bounded in size and time; neither the child nor what it started outlives
// the call. Only the programs that stay are held to the short time.
TEST(Process, OutputOfAProgramIsBounded) {
  struct Case {
    const char* name;
    std::string script;
    // The output, or "error: " and the error's text, so that one comparison serves both outcomes.
    std::string result;
    // Generous by default, so that a slow machine does not fail the programs that end by
    // themselves.
    int seconds = 60;
  } cases[] = {
      {"prints", "echo one; echo two >&2; read line; echo \"[$line]\"", "one\n[]\n"},
      {"exactly the limit", "printf 0123456789", "0123456789"},
      {"one byte more", "printf 0123456789a", "error: /bin/sh printed more than 10 bytes"},
      {"endless", "while :; do echo y; done", "error: /bin/sh printed more than 10 bytes"},
      {"fails", "printf x; exit 4", "error: /bin/sh exited with status 4"},
      {"closes its output and stays", "exec >&-; exec sleep 600", "error: /bin/sh did not end within 1 s", 1},
      {"leaves a program holding its output", "sleep 600 & echo x", "error: /bin/sh did not end within 1 s",
       1},
      {"leaves a program behind", "sleep 600 >/dev/null & echo x", "x\n"},
  };
  for (const auto& c : cases) {
    // With a limit of 10 bytes, ten digits pass and an eleventh is an error. The first case also
    // shows that standard error is left out and that standard input is at its end: "read" gets an
    // empty line.
    auto out = output_of({"/bin/sh", {"-c", c.script}, {}, {}}, 10, std::chrono::seconds(c.seconds));
    EXPECT_EQ(out ? *out : "error: " + out.error().text(), c.result) << c.name;
    // What the child started is this process's child once the child has gone; killed, it ends
    // soon after.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !running_children().empty() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(running_children(), std::vector<std::string>{}) << c.name;
  }
}

TEST(Process, RunsHereKnowsScriptsAndItsOwnKindOfProgram) {
  // The running test program is certain to be of a kind that runs here, so its own header serves
  // as the good example.
  std::string own = std::string(fs::read_symlink("/proc/self/exe"));
  FILE* self = std::fopen(own.c_str(), "rb");
  ASSERT_NE(self, nullptr);
  // 64 bytes hold the whole header of a 64-bit ELF file.
  std::string head(64, '\0');
  ASSERT_EQ(std::fread(head.data(), 1, head.size(), self), head.size());
  std::fclose(self);
  EXPECT_TRUE(runs_here(head));
  EXPECT_TRUE(runs_here("#!/bin/sh\n"));
  std::string other = head;
  // The machine field of an ELF header starts at byte 18; on x86-64 the flipped bit turns 0x3e
  // into 0x7e.
  other[18] = static_cast<char>(other[18] ^ 0x40);  // another processor
  EXPECT_FALSE(runs_here(other));
  // The start of a Windows program, then no bytes at all.
  EXPECT_FALSE(runs_here("MZ\x90"));
  EXPECT_FALSE(runs_here(""));
}

}  // namespace
}  // namespace vk::os
