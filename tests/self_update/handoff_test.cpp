// The start-up hand-off with real child processes (shell scripts unpacked from real bundles):
// when the installed launcher ends, and when a failed child's bundle is deleted.
#include "self_update/handoff.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "os/lock.h"
#include "self_update/update.h"
#include "tests/support/launcher_release.h"
#include "tests/support/temp_dir.h"

namespace vk::self_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Handoff : public ::testing::Test {
 protected:
  Handoff() {
    fs::create_directories(home_);
    fs::create_directories(folder_);
  }

  Feed feed() const {
    auto made = Feed::create("http://127.0.0.1:9/updates", key_.public_hex());
    EXPECT_TRUE(made) << made.error().text();
    return std::move(made.value());
  }
  // A bundle whose launcher records its marker and working directory, runs `then` and exits
  // with `code`.
  test::LauncherRelease child(std::string_view version, int code, const std::string& then = "") const {
    std::string script = "echo \"$VOSKELIN_LAUNCHER_CHILD $PWD\" >> '" + record_.string() + "'\n" + then +
                         "exit " + std::to_string(code) + "\n";
    return test::script_release(key_, version, script);
  }
  // A clock on which the child runs for `seconds`.
  static MonotonicClock running_for(std::chrono::seconds seconds) {
    return [seconds, calls = 0]() mutable {
      return std::chrono::steady_clock::time_point() + (calls++ == 0 ? 0s : seconds);
    };
  }
  Settings own() const {
    Settings s = built_in();
    s.platform = "linux";
    s.version = "0.1.2";
    return s;
  }
  std::string record() const { return fs::exists(record_) ? test::read_file(record_) : ""; }

  test::TempDir dir_;
  fs::path home_ = dir_ / "home";
  fs::path folder_ = dir_ / "launcher";
  fs::path record_ = dir_ / "record";
  test::TestKey key_ = test::make_key();
};

TEST_F(Handoff, TheTwentySecondRule) {
  auto replacement = child("0.3.0", 0);
  test::write_file(dir_ / "replacement", bundle(replacement.signed_manifest, replacement.archive));
  const std::string replace = "cp '" + (dir_ / "replacement").string() + "' '" + (folder_ / "launcher.bundle").string() +
                              "'\n";
  const std::optional<os::Exit> ends = os::Exit{};
  struct Case {
    const char* name;
    int code;
    std::chrono::seconds ran;
    std::string then;
    std::optional<os::Exit> end;  // nullopt: the installed launcher starts as usual
    const char* kept;             // the version of the bundle afterwards; nullptr: deleted
  };
  const Case cases[] = {
      {"0 after 1 s", 0, 1s, "", ends, "0.2.0"},
      {"0 after 25 s", 0, 25s, "", ends, "0.2.0"},
      {"1 after 5 s", 1, 5s, "", std::nullopt, nullptr},
      {"1 after 19 s", 1, 19s, "", std::nullopt, nullptr},
      {"1 after 20 s", 1, 20s, "", ends, "0.2.0"},
      {"1 after 25 s", 1, 25s, "", ends, "0.2.0"},
      {"1 after 5 s, replaced while it ran", 1, 5s, replace, std::nullopt, "0.3.0"},
      // Ended by a signal: a quit from the user or the session is no fault of the build.
      {"SIGINT after 1 s", 0, 1s, "kill -INT $$\n", os::Exit{130, SIGINT}, "0.2.0"},
      {"SIGQUIT after 4 s", 0, 4s, "kill -QUIT $$\n", os::Exit{131, SIGQUIT}, "0.2.0"},
      {"SIGTERM after 1 s", 0, 1s, "kill -TERM $$\n", os::Exit{143, SIGTERM}, "0.2.0"},
      {"SIGHUP after 1 s", 0, 1s, "kill -HUP $$\n", os::Exit{129, SIGHUP}, "0.2.0"},
      {"SIGSEGV after 1 s", 0, 1s, "kill -SEGV $$\n", std::nullopt, nullptr},
      {"SIGKILL after 1 s", 0, 1s, "kill -KILL $$\n", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    fs::remove(record_);
    test::store_bundle(folder_, child("0.2.0", c.code, c.then));
    auto ended = handoff(feed(), folder_, home_, own(), running_for(c.ran));
    ASSERT_TRUE(ended) << c.name << ": " << ended.error().text();
    EXPECT_EQ(*ended, c.end) << c.name;
    EXPECT_EQ(record(), "1 " + home_.string() + "\n") << c.name;
    auto stored = cached(folder_, key_.public_key, "linux");
    if (c.kept) {
      ASSERT_TRUE(stored) << c.name << ": " << stored.error().text();
      EXPECT_EQ(stored->manifest.version, c.kept) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(folder_ / "launcher.bundle")) << c.name;
    }
    // The unpacked copy is gone.
    for (const auto& name : test::entries(folder_)) {
      EXPECT_TRUE(name == "launcher.bundle" || name == "update.lock") << c.name << ": " << name;
    }
  }
}

TEST_F(Handoff, RealRunsOnTheSystemsClock) {
  // Started at once and ended with 0: this process ends.
  test::store_bundle(folder_, child("0.2.0", 0));
  auto ended = handoff(feed(), folder_, home_, own());
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(*ended, os::Exit{});
  EXPECT_TRUE(fs::exists(folder_ / "launcher.bundle"));

  // A child that cannot even start (no interpreter) counts as failed at once.
  test::store_bundle(folder_, test::launcher_release(key_, "0.2.0", test::launcher_archive("#!/nonexistent\n")));
  ended = handoff(feed(), folder_, home_, own());
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(*ended, std::nullopt);
  EXPECT_FALSE(fs::exists(folder_ / "launcher.bundle"));
}

TEST_F(Handoff, NothingRunsWithoutANewerBundle) {
  struct Case {
    const char* name;
    std::optional<std::string> bundle;
    std::string error;  // empty: nullopt without an error
    bool kept = true;   // the bundle is still there afterwards
  };
  auto stored = [&](const char* version) {
    auto r = child(version, 0);
    return bundle(r.signed_manifest, r.archive);
  };
  const Case cases[] = {
      {"no bundle", std::nullopt, ""},
      // Not newer than this launcher (its package was upgraded past it): never run, so removed.
      {"the own version", stored("0.1.2"), "", false},
      {"an older version", stored("0.1.1.9"), "", false},
      {"a damaged bundle", stored("0.2.0").substr(0, 3), "unexpected end of data"},
      {"an archive that does not match", bundle(child("0.2.0", 0).signed_manifest, "x"), "Повреждён архив"},
      {"an archive that does not unpack", bundle(test::launcher_release(key_, "0.2.0", "x").signed_manifest, "x"),
       "Not a zip archive"},
  };
  for (const auto& c : cases) {
    fs::remove(folder_ / "launcher.bundle");
    if (c.bundle) test::write_file(folder_ / "launcher.bundle", *c.bundle);
    auto ended = handoff(feed(), folder_, home_, own());
    if (c.error.empty()) {
      ASSERT_TRUE(ended) << c.name << ": " << ended.error().text();
      EXPECT_EQ(*ended, std::nullopt) << c.name;
    } else {
      ASSERT_FALSE(ended) << c.name;
      EXPECT_EQ(ended.error().text(), c.error) << c.name;
    }
    EXPECT_EQ(record(), "") << c.name;
    if (c.bundle && c.kept) {
      EXPECT_EQ(test::read_file(folder_ / "launcher.bundle"), *c.bundle) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(folder_ / "launcher.bundle")) << c.name;
    }
  }

  // While another operation holds the launcher folder, an older bundle stays for a later start.
  auto older = stored("0.1.1");
  test::write_file(folder_ / "launcher.bundle", older);
  {
    auto held = os::lock(folder_);
    ASSERT_TRUE(held) << held.error().text();
    auto ended = handoff(feed(), folder_, home_, own());
    ASSERT_TRUE(ended) << ended.error().text();
    EXPECT_EQ(*ended, std::nullopt);
    EXPECT_EQ(test::read_file(folder_ / "launcher.bundle"), older);
  }
  EXPECT_EQ(handoff(feed(), folder_, home_, own()).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(folder_ / "launcher.bundle"));
}

TEST_F(Handoff, TheParentOutlivesItsChildThroughSignals) {
  // The child tells it runs through a named pipe, then becomes a process that only a signal
  // ends: nothing of it can outlive the test.
  const fs::path ready = dir_ / "ready";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  for (int signal : {SIGTERM, SIGHUP}) {
    const std::string name = ::sigabbrev_np(signal);
    fs::remove(record_);
    test::store_bundle(folder_, child("0.2.0", 0, "echo up > '" + ready.string() + "'\nexec sleep 1000\n"));
    Result<std::optional<os::Exit>> ended = std::nullopt;
    std::thread parent([&] { ended = handoff(feed(), folder_, home_, own()); });
    EXPECT_EQ(test::read_file(ready), "up\n");
    // Ctrl-C and Ctrl-\ reach the child from the terminal, not through the parent, which waits
    // on: the child ends by the signal passed on after them.
    for (int sent : {SIGINT, SIGQUIT, signal}) ::kill(::getpid(), sent);
    parent.join();
    ASSERT_TRUE(ended) << name << ": " << ended.error().text();
    EXPECT_EQ(*ended, (os::Exit{static_cast<std::uint32_t>(128 + signal), signal})) << name;
    EXPECT_EQ(test::entries(folder_), std::vector<std::string>{"launcher.bundle"}) << name;
    for (int restored : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
      struct sigaction now {};
      ::sigaction(restored, nullptr, &now);
      EXPECT_EQ(now.sa_handler, SIG_DFL) << name << ": " << restored;
    }
  }
}

// A launcher started to ignore a hang-up (nohup) keeps ignoring it while it hands off, and so does
// its child: the child's SIGHUP to the parent is no quit, so its quick failure counts as broken.
TEST_F(Handoff, ASignalIgnoredAtStartStaysIgnored) {
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, &before);
  const fs::path ignored = dir_ / "ignored";
  test::store_bundle(folder_, child("0.2.0", 3,
                                    "sed -n 's/^SigIgn:\\t//p' /proc/$$/status > '" + ignored.string() +
                                        "'\nkill -HUP $PPID\n"));
  auto ended = handoff(feed(), folder_, home_, own(), running_for(1s));
  struct sigaction after {};
  ::sigaction(SIGHUP, &before, &after);
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(*ended, std::nullopt);
  EXPECT_FALSE(fs::exists(folder_ / "launcher.bundle"));
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  EXPECT_NE(std::stoull(test::read_file(ignored), nullptr, 16) & (1ULL << (SIGHUP - 1)), 0U)
      << test::read_file(ignored);
}

// A quit signal that comes while the bundle is read and unpacked, before any child exists, ends
// the hand-off there: no child starts, the bundle stays, and this process ends by the signal.
TEST_F(Handoff, AQuitBeforeTheChildStartsIsNotSwallowed) {
  for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    const std::string name = ::sigabbrev_np(signal);
    fs::remove(record_);
    test::store_bundle(folder_, child("0.2.0", 0));
    // The clock is read just before the child would start.
    MonotonicClock signalled = [signal, calls = 0]() mutable {
      if (calls++ == 0) ::raise(signal);
      return std::chrono::steady_clock::time_point();
    };
    auto ended = handoff(feed(), folder_, home_, own(), signalled);
    ASSERT_TRUE(ended) << name << ": " << ended.error().text();
    EXPECT_EQ(*ended, (os::Exit{static_cast<std::uint32_t>(128 + signal), signal})) << name;
    EXPECT_EQ(record(), "") << name << ": no child ran";
    EXPECT_EQ(test::entries(folder_), std::vector<std::string>{"launcher.bundle"}) << name;
  }
}

TEST_F(Handoff, AChildNeverHandsOffAgain) {
  test::store_bundle(folder_, child("0.2.0", 0));
  ::setenv(kChildMarker, "", 1);
  auto ended = handoff(feed(), folder_, home_, own());
  ::unsetenv(kChildMarker);
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(*ended, std::nullopt);
  EXPECT_EQ(record(), "");
}

}  // namespace
}  // namespace vk::self_update
