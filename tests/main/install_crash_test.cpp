// "apply" in a real process killed (SIGKILL) at each step of switching a build in: a repair and an
// update end in a state that names complete builds, and the next apply leaves the channel with
// the current and the previous build only, reusing what the killed one left.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "base/json.h"
#include "lib/state.h"
#include "lib/verify.h"
#include "os/whole_file.h"
#include "tests/support/publisher.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Files;
using test::kGame;
using test::noise;

constexpr std::size_t MiB = 1 << 20;

// The game with world.pak of seed `world`; the other files stay the same in every version.
Files game(std::uint64_t world) {
  Files files{{kGame, noise(1, 2 * MiB)}, {"data/world.pak", noise(world, 8 * MiB)}, {"data/empty", ""}};
  for (int i = 0; i < 5; ++i) files["data/small/" + std::to_string(i)] = noise(10 + i, 3000 + i);
  return files;
}

class InstallCrash : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::Publisher pub{dir / "server"};
  fs::path channel = dir / "data" / "games" / "stable";

  // The test ctl's "apply", killed at `crash_at` when given; its status and reply.
  std::unique_ptr<test::Background> start(const std::string& crash_at = "") {
    test::Launch launch;
    launch.argv = {VK_TEST_CTL, (dir / "data").string(), pub.server().base(), pub.key().public_hex(), "apply"};
    launch.env = {{"VOSKELIN_LAUNCHER_CHILD", std::nullopt}, {"VOSKELIN_TEST_CRASH_AT", std::nullopt}};
    if (!crash_at.empty()) launch.env["VOSKELIN_TEST_CRASH_AT"] = crash_at;
    return std::make_unique<test::Background>(launch, dir / "ctl.out", dir / "ctl.err");
  }
  int apply(const std::string& crash_at = "") { return start(crash_at)->wait(); }
  json::Value reply() {
    auto parsed = json::parse(test::read_file(dir / "ctl.out"));
    EXPECT_TRUE(parsed.has_value()) << test::read_file(dir / "ctl.out");
    return parsed ? *parsed : json::Value();
  }
  State state() {
    auto s = State::load(channel);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return s ? *s : State{};
  }
  // Whether the build `name` passes the check against its stored document.
  bool complete(const std::string& name) {
    auto text = os::read_file(channel / (name + ".json"));
    if (!text) return false;
    auto release = Release::read(*text);
    return release && verify(channel / name, *release).has_value();
  }
  // The channel holds the builds of the state, their documents (and records of their checked
  // files, which a build may lack), and nothing else of builds.
  void expect_only_the_states_builds(const std::string& when) {
    State s = state();
    std::vector<std::string> expected{"staging.sha256", "state.json", "update.lock"};
    for (const auto& name : {s.current, s.previous}) {
      if (name) expected.insert(expected.end(), {*name, *name + ".json"});
      if (name && std::filesystem::exists(channel / (*name + ".checked"))) expected.push_back(*name + ".checked");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(test::entries(channel), expected) << when;
  }
};

// Writes into world.pak of the build `name` as a user could, after making it writable: the file
// is its own (world.pak differs between the versions), so no other build changes.
void damage(const fs::path& build) {
  const fs::path file = build / "data/world.pak";
  ASSERT_EQ(fs::hard_link_count(file), 1u);
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
  std::string bytes = test::read_file(file);
  bytes[6 * MiB] ^= 1;
  test::write_file(file, bytes);
}

// A repair killed at each step: before, the state names the damaged copy and the previous build;
// after, the repaired copy and the same previous build. The previous build is never touched, and
// the next apply ends with the repaired copy and the previous build alone.
TEST_F(InstallCrash, ARepairKilledAtEachStepKeepsThePreviousBuild) {
  const Release v0 = pub.publish("1.0.0", game(100));
  const Release v1 = pub.publish("1.0.1", game(101));
  struct Case {
    const char* crash_at;  // "" : killed while world.pak is staged
    bool switched;         // the state names the repaired copy after the kill
  } cases[] = {{"marked", false}, {"", false},       {"staged", false},
               {"renamed", false}, {"stored", false}, {"committed", true}};
  for (const Case& c : cases) {
    const std::string when = c.crash_at[0] ? c.crash_at : "staging";
    SCOPED_TRACE(when);
    fs::remove_all(dir / "data");
    pub.serve(v0);
    ASSERT_EQ(apply(), 0) << test::read_file(dir / "ctl.err");
    pub.serve(v1);
    ASSERT_EQ(apply(), 0) << test::read_file(dir / "ctl.err");
    ASSERT_NO_FATAL_FAILURE(damage(channel / "1.0.1"));
    const State before = state();
    ASSERT_EQ(before, (State{"1.0.1", "1.0.0", "1.0.1"}));

    if (c.crash_at[0]) {
      EXPECT_EQ(apply(c.crash_at), 128 + SIGKILL) << test::read_file(dir / "ctl.err");
    } else {
      // The damaged chunk's download stalls; the chunks before it are copied from the damaged copy.
      pub.server().fault({.kind = test::Fault::stall, .path_contains = "/objects/"});
      auto child = start();
      const fs::path staged = channel / ".1.0.1.partial/data/world.pak";
      std::error_code ec;
      for (auto until = std::chrono::steady_clock::now() + 60s;
           !(fs::file_size(staged, ec) >= 5 * MiB && !ec) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
      }
      ASSERT_GE(fs::file_size(staged), 5 * MiB) << test::read_file(dir / "ctl.err");
      child->signal(SIGKILL);
      EXPECT_EQ(child->wait(), 128 + SIGKILL);
      pub.server().clear_fault();
    }
    State after = state();
    EXPECT_EQ(after.previous, "1.0.0");
    EXPECT_TRUE(complete("1.0.0"));
    if (c.switched) {
      ASSERT_TRUE(after.current);
      EXPECT_TRUE(std::regex_match(*after.current, std::regex("1\\.0\\.1-repair-[A-Za-z0-9]{6}"))) << *after.current;
      EXPECT_TRUE(complete(*after.current));
    } else {
      EXPECT_EQ(after, before);
    }

    pub.server().reset();
    ASSERT_EQ(apply(), 0) << test::read_file(dir / "ctl.err");
    State last = state();
    EXPECT_EQ(last.previous, "1.0.0");
    ASSERT_TRUE(last.current);
    EXPECT_NE(last.current, "1.0.1");
    EXPECT_TRUE(complete(*last.current));
    EXPECT_TRUE(complete("1.0.0"));
    expect_only_the_states_builds(when);
    // What the killed repair had made, staged or renamed into place, is used again.
    if (c.switched) {
      EXPECT_EQ(reply()["intact"], true);
    } else if (when != "marked" && when != "staging") {
      EXPECT_EQ(reply()["downloaded"], 0u);
    }
  }
}

// An update killed after the commit, before or while the old previous build was removed: that
// build, or its document, is left named by nothing. The next update removes what is half gone
// before the free space is counted, and otherwise takes the chunks it holds from it first,
// downloading none of them.
TEST_F(InstallCrash, ABuildLeftByAKilledRemovalGoesOrLendsItsChunks) {
  const Release v0 = pub.publish("1.0.0", game(100));
  const Release v1 = pub.publish("1.0.1", game(101));
  const Release v2 = pub.publish("1.0.2", game(102));
  // world.pak of 1.0.0 again.
  const Release v3 = pub.publish("1.0.3", game(100));
  std::uint64_t world = 0;
  for (const Asset& asset : v3.files) world += asset.path == "data/world.pak" ? asset.size : 0;
  struct Case {
    const char* name;
    const char* crash_at;
    bool half_gone;  // files of the left build removed by hand, as a removal cut short leaves it
    std::uint64_t downloaded;
  } cases[] = {{"complete", "committed", false, 0},
               {"half removed", "committed", true, world},
               {"its document left", "retiring", false, world}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "data");
    for (const Release* release : {&v0, &v1}) {
      pub.serve(*release);
      ASSERT_EQ(apply(), 0) << test::read_file(dir / "ctl.err");
    }
    pub.serve(v2);
    EXPECT_EQ(apply(c.crash_at), 128 + SIGKILL);
    ASSERT_EQ(state(), (State{"1.0.2", "1.0.1", "1.0.2"}));
    ASSERT_TRUE(fs::exists(channel / "1.0.0.json"));
    ASSERT_EQ(complete("1.0.0"), std::string_view(c.crash_at) == "committed");
    if (c.half_gone) {
      fs::remove(channel / "1.0.0/data/world.pak");
      fs::remove_all(channel / "1.0.0/data/small");
    }

    pub.serve(v3);
    pub.server().reset();
    ASSERT_EQ(apply(), 0) << test::read_file(dir / "ctl.err");
    EXPECT_EQ(reply()["downloaded"], c.downloaded);
    EXPECT_EQ(state(), (State{"1.0.3", "1.0.2", "1.0.3"}));
    EXPECT_TRUE(complete("1.0.3"));
    EXPECT_TRUE(complete("1.0.2"));
    expect_only_the_states_builds(c.name);
  }
}

}  // namespace
}  // namespace vk
