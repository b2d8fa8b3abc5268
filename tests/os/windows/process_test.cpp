// Child processes on Windows: the command line, exit statuses, the environment, the handles a
// child gets, and bounded output, through a real child program.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "os/process.h"
#include "tests/support/temp_dir.h"

namespace vk::os {
namespace {

using namespace std::chrono_literals;

// Leaves environment, directory and output at their defaults. Tests that need more set it on the
// returned command.
Command child(std::vector<std::string> arguments) {
  Command command;
  command.program = VK_OS_CHILD;
  command.arguments = std::move(arguments);
  return command;
}

std::string run(std::vector<std::string> arguments) {
  // 64 KiB and a minute are far more than these children need, so reaching either bound means
  // something went wrong. The failure comes back as text, so a comparison prints the reason.
  auto out = output_of(child(std::move(arguments)), 1 << 16, 60s);
  return out ? *out : "failed: " + out.error().text();
}

TEST(WindowsProcess, ArgumentsArriveAsGivenWhateverTheyHold) {
  // Windows hands a program a single command line, which the child splits again. Spaces, tabs and
  // empty arguments need quotes, and backslashes are special only in front of a quote, so they are
  // tried inside, at the end and before one. The last two hold characters that only a command
  // shell would act on.
  const std::vector<std::string> cases = {
      "plain", "two words", "", "tab\there", "quote\"inside", "\"quoted\"", "back\\slash", "trailing\\",
      "trailing\\\\", "\\\"", "a\\\\\"b", "end space ", "Юникод и 😀", "%PATH%", "a^b&c|d<e>f",
  };
  for (const std::string& c : cases) {
    EXPECT_EQ(run({"argv", c}), "[" + c + "]\n") << debug_quoted(c);
  }
  std::vector<std::string> all = {"argv"};
  // With all of them in one line, a wrongly quoted argument would also swallow or split its
  // neighbours, which a single argument can't show.
  all.insert(all.end(), cases.begin(), cases.end());
  std::string expected;
  for (const std::string& c : cases) expected += "[" + c + "]\n";
  EXPECT_EQ(run(all), expected) << "all in one command line";
}

TEST(WindowsProcess, ExitStatusAsWindowsReportsIt) {
  // 259 is what GetExitCodeProcess also reports for a process still running, so a real exit with
  // 259 must not be mistaken for that. 0xC0000005 is the access violation of the crashing child.
  struct Case {
    std::vector<std::string> arguments;
    std::uint32_t code;
  } cases[] = {
      {{"exit", "0"}, 0}, {{"exit", "3"}, 3}, {{"exit", "75"}, 75}, {{"exit", "259"}, 259}, {{"crash"}, 0xC0000005},
  };
  for (const auto& c : cases) {
    auto process = Process::start(child(c.arguments));
    ASSERT_TRUE(process) << process.error().text();
    EXPECT_GT(process->pid(), 0);
    auto exit = process->wait();
    ASSERT_TRUE(exit) << exit.error().text();
    // The second field stays 0 even for the crash: Windows has no signal to report, and the code
    // alone tells.
    EXPECT_EQ(*exit, (Exit{c.code, 0})) << c.arguments.front() << " " << std::hex << exit->code;
    // After the wait Windows may give the number to another process, so it is no longer handed
    // out.
    EXPECT_EQ(process->pid(), -1);
  }
}

TEST(WindowsProcess, EnvironmentAndWorkingDirectory) {
  test::TempDir dir;
  Command env = child({"env", "VK_TEST_VALUE"});
  env.environment = {{"VK_TEST_VALUE", "первое"}, {"vk_test_value", "второе"}};
  // Windows names variables without regard to case: the last setting holds.
  EXPECT_EQ(output_of(env, 1024, 60s).value_or("failed"), "второе\n");
  // Set in this process, not in the command, to show that a child inherits the variables around
  // it. The null below deletes it again, so later tests don't see it.
  SetEnvironmentVariableW(L"VK_INHERITED", L"kept");
  EXPECT_EQ(run({"env", "VK_INHERITED"}), "kept\n");
  SetEnvironmentVariableW(L"VK_INHERITED", nullptr);

  Command cwd = child({"cwd"});
  cwd.directory = dir.path();
  auto printed = output_of(cwd, 4096, 60s);
  ASSERT_TRUE(printed) << printed.error().text();
  // Windows paths ignore case and may come back in another one, so both sides are lowered first.
  EXPECT_EQ(unicode_lower(*printed), unicode_lower(os::path_text(dir.path()) + "\n"));
}

TEST(WindowsProcess, StartFailuresAreErrorsNamingTheProgram) {
  test::TempDir dir;
  Command absent = child({});
  absent.program = dir / "missing.exe";
  auto missing = Process::start(absent);
  ASSERT_FALSE(missing);
  // Only the start is compared, because the reason behind it is the system's own wording. The
  // folder is named in the message only when the command sets one, as in the second half.
  EXPECT_TRUE(missing.error().text().starts_with("spawn " + os::path_text(dir / "missing.exe") + ": ")) << missing.error().text();
  Command nowhere = child({"exit", "0"});
  nowhere.directory = dir / "none";
  auto bad_folder = Process::start(nowhere);
  ASSERT_FALSE(bad_folder);
  EXPECT_TRUE(bad_folder.error().text().starts_with("spawn " + std::string(VK_OS_CHILD) + " in " + os::path_text(dir / "none") + ": "))
      << bad_folder.error().text();
}

TEST(WindowsProcess, OnlyTheStandardHandlesAreInherited) {
  // TRUE makes the handle inheritable, so a start that passes on everything inheritable would give
  // it to the child.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE event = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // An inherited handle keeps its value in the child, so the number is enough for the child to
  // look for it.
  const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(event));
  EXPECT_EQ(run({"handle", value}), "closed\n");
  CloseHandle(event);
}

TEST(WindowsProcess, RunningChildrenAreSeenUntilTheyEnd) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  Command hang = child({"hang"});
  hang.output = write_end;
  auto process = Process::start(hang);
  // Leaves the child as the only holder of the write end, so the read below ends even if the child
  // dies early.
  CloseHandle(write_end);
  ASSERT_TRUE(process) << process.error().text();
  // Ends the child however the test leaves, so that the wait of the destructor returns.
  struct Ender {
    int pid;
    ~Ender() {
      if (HANDLE running = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
        TerminateProcess(running, 9);
        CloseHandle(running);
      }
    }
  };
  std::optional<Ender> ender;
  ender.emplace(process->pid());
  char started[8] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(read_end, started, 8, &got, nullptr));  // the child runs
  auto children = running_children();
  EXPECT_NE(std::ranges::find(children, std::string("os_child.exe")), children.end()) << children.size();
  // Ends the child with code 9, which the wait then reports. Only after that wait is the second
  // list sure to be without it.
  ender.reset();
  auto exit = process->wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 9u);
  children = running_children();
  EXPECT_EQ(std::ranges::find(children, std::string("os_child.exe")), children.end());
  CloseHandle(read_end);
}

TEST(WindowsProcess, WaitAllLastsUntilWhatTheChildLeftHasEnded) {
  test::TempDir dir;
  // The process id keeps test runs at the same time from sharing an event.
  const std::wstring event_name = L"Local\\vk-os-test-" + std::to_wstring(GetCurrentProcessId());
  // Made before the child starts, so that the name is there to be opened. It is a manual-reset
  // event and stays set, so it doesn't matter whether the waiter comes before or after SetEvent.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
  ASSERT_NE(release, nullptr);
  // Copying unit by unit is right only because the name is plain ASCII.
  const std::string name(event_name.begin(), event_name.end());
  Command leave = child({"leave", name, os::path_text(dir / "done")});
  leave.follow_descendants = true;
  auto process = Process::start(leave);
  ASSERT_TRUE(process) << process.error().text();
  auto exit = process->wait();
  ASSERT_TRUE(exit);
  ASSERT_EQ(exit->code, 0u);
  // The child has ended; what it left waits for the event, then writes "done" as its last act.
  EXPECT_FALSE(std::filesystem::exists(dir / "done"));
  Result<void> all;
  // `all` belongs to this thread until the join and is read only after it. The event is set while
  // the wait may already be under way, and wait_all has to return in either order.
  std::thread waiting([&] { all = process->wait_all(); });
  SetEvent(release);
  waiting.join();
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_TRUE(std::filesystem::exists(dir / "done"));
  CloseHandle(release);
}

TEST(WindowsProcess, OutputOfAProgramIsBounded) {
  const std::string name = VK_OS_CHILD;
  // The limit itself is still allowed: "hello" fills all 5 bytes, and "hello!" is one too many.
  // Empty output is a success. 3221225477 is 0xC0000005 in decimal.
  struct Case {
    std::vector<std::string> arguments;
    std::size_t limit;
    std::string outcome;
  } cases[] = {
      {{"print", "hello"}, 5, "hello"},
      {{"print", ""}, 5, ""},
      {{"print", "hello!"}, 5, "failed: " + name + " printed more than 5 bytes"},
      {{"exit", "3"}, 5, "failed: " + name + " exited with status 3"},
      {{"crash"}, 5, "failed: " + name + " exited with status 3221225477"},
  };
  for (const auto& c : cases) {
    auto out = output_of(child(c.arguments), c.limit, 60s);
    EXPECT_EQ(out ? *out : "failed: " + out.error().text(), c.outcome) << c.arguments.front();
  }
  // This child prints less than its limit and doesn't end by itself, so only the time bound can
  // stop it.
  auto hung = output_of(child({"hang"}), 100, 1s);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(), name + " did not end within 1 s");
}

TEST(WindowsProcess, RunsHereKnowsWindowsPrograms) {
  EXPECT_TRUE(runs_here("MZ\x90\x00"));
  EXPECT_FALSE(runs_here("#!/bin/sh\n"));
  // The literal is split because "E" is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_FALSE(runs_here("\x7f" "ELF\x02\x01\x01"));
  EXPECT_FALSE(runs_here(""));
}

}  // namespace
}  // namespace vk::os
