// The launcher's own update through `work` and voskelin-ctl, against a real release host, and
// the start-up step that hands off to a stored newer launcher.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <chrono>
#include <thread>

#include "base/hex.h"
#include "base/signature.h"

#include "base/digest.h"
#include "lib/freshness.h"
#include "lib/trust.h"
#include "main/action.h"
#include "main/startup.h"
#include "tests/main/fixture.h"
#include "tests/support/launcher_release.h"
#include "tests/support/ports.h"
#include "self_update/manifest.h"
#include "tests/support/release_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

class LauncherOps : public ::testing::Test {
 protected:
  LauncherOps() : app_(test::app_in(data_, opened_)) {
    app_.settings.release_url = server_.url() + "/updates";
    app_.settings.release_key = key_.public_hex();
  }
  std::string reply(const char* op) {
    auto answer = work(app_, op, "stable");
    return answer ? json::write(*answer) : "error: " + answer.error().text();
  }

  test::TempDir dir_;
  fs::path data_ = dir_ / "data";
  test::TestKey key_ = test::make_key();
  test::ReleaseServer server_{dir_ / "host", "/download"};
  test::Opened opened_;
  App app_;
};

TEST_F(LauncherOps, AnswerTheLauncherReplyEvenWithADamagedStateFile) {
  test::write_file(data_ / "games" / "stable" / "state.json", "{\"current\":");
  EXPECT_EQ(reply("launcher_check"), "error: Файл не найден на сервере: HTTP status 404");

  test::publish_launcher(dir_ / "host", test::script_release(key_, "0.1.2", "exit 0\n"));
  EXPECT_EQ(reply("launcher_check"), R"({"current":"0.1.2","ready":false,"version":"0.1.2"})");
  EXPECT_EQ(reply("launcher_update"), R"({"current":"0.1.2","ready":false,"version":"0.1.2"})");
  EXPECT_FALSE(fs::exists(data_ / "launcher"));

  test::publish_launcher(dir_ / "host", test::script_release(key_, "0.2.0", "exit 0\n"));
  EXPECT_EQ(reply("launcher_check"), R"({"current":"0.1.2","ready":false,"version":"0.2.0"})");
  EXPECT_FALSE(fs::exists(data_ / "launcher" / "launcher.bundle"));
  EXPECT_EQ(reply("launcher_update"), R"({"current":"0.1.2","ready":true,"version":"0.2.0"})");
  EXPECT_EQ(reply("launcher_check"), R"({"current":"0.1.2","ready":true,"version":"0.2.0"})");
  EXPECT_TRUE(fs::exists(data_ / "launcher" / "launcher.bundle"));

  app_.settings.release_url = "";
  EXPECT_TRUE(reply("launcher_check").starts_with("error: ")) << "storefront mode has no launcher updates";
}

TEST_F(LauncherOps, CtlPrintsTheLauncherReply) {
  test::publish_launcher(dir_ / "host", test::script_release(key_, "0.2.0", "exit 0\n"));
  for (auto [op, ready] : {std::pair{"launcher_check", "false"}, std::pair{"launcher_update", "true"}}) {
    auto done = test::run({VK_TEST_CTL, data_.string(), server_.url() + "/updates", key_.public_hex(), op});
    EXPECT_EQ(done.status, 0) << op << ": " << done.err;
    EXPECT_EQ(done.out, "{\"current\":\"0.1.2\",\"ready\":" + std::string(ready) + ",\"version\":\"0.2.0\"}\n");
  }
}

TEST_F(LauncherOps, WithTheReleaseServerDownTheLauncherUpdateComesFromAMirror) {
  test::publish_launcher(dir_ / "host", test::script_release(key_, "0.2.0", "exit 0\n"));
  app_.settings.release_url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/updates";
  app_.settings.release_mirrors = {server_.url() + "/updates"};
  EXPECT_EQ(reply("launcher_check"), R"({"current":"0.1.2","ready":false,"version":"0.2.0"})");
  EXPECT_EQ(reply("launcher_update"), R"({"current":"0.1.2","ready":true,"version":"0.2.0"})");
  EXPECT_TRUE(fs::exists(data_ / "launcher" / "launcher.bundle"));
}

// launcher.signed is judged as a release document is: by any key of the set reached through
// keys.signed, and not after its "expires".
TEST(LauncherManifest, TakenFromAnyKeyOfTheSetAndNotAfterItsExpiry) {
  test::TempDir dir;
  test::ReleaseServer server(dir / "host", "");
  test::Opened opened;
  App app = test::app_in(dir / "data", opened);
  const test::TestKey a = test::make_key(), b = test::make_key();
  app.settings.release_url = server.url() + "/updates";
  app.settings.release_key = a.public_hex();
  const auto now = std::chrono::system_clock::now();
  auto manifest = [&](const test::TestKey& key, std::chrono::hours from_now) {
    auto archive = test::launcher_archive("#!/bin/sh\nexit 0\n");
    self_update::Manifest m{"voskelin-launcher-v1", "0.2.0", {{"linux", digest(archive)}}, utc_text(now + from_now)};
    test::publish_launcher(dir / "host" / "download", {test::sign_document(key, self_update::write(m)), archive});
  };
  KeyStep step;
  step.document = write_key_document({2, {b.public_key}}, "");
  for (const auto* key : {&a, &b}) step.signatures.emplace_back(key->public_key, ed25519::sign(key->secret_key, step.document));
  const std::string rotation = write_key_chain({step});
  const std::string offered = R"({"current":"0.1.2","ready":false,"version":"0.2.0"})";

  struct Case {
    const char* name;
    const test::TestKey* key;
    std::chrono::hours expires;
    bool rotated;  // keys.signed rotates a -> b
    std::string reply;
  } cases[] = {
      {"signed by the built-in key, in date", &a, std::chrono::hours(48), false, offered},
      {"past its expiry", &a, std::chrono::hours(-48), false,
       "error: Подпись выпуска устарела: она действовала до " + russian_date(*utc_seconds(utc_text(now - std::chrono::hours(48))))},
      {"signed by a key not yet trusted", &b, std::chrono::hours(48), false, "error: Неверная подпись лаунчера"},
      {"signed by the new key after the rotation", &b, std::chrono::hours(48), true, offered},
      {"signed by the revoked key", &a, std::chrono::hours(48), true, "error: Неверная подпись лаунчера"},
  };
  for (const Case& c : cases) {
    manifest(*c.key, c.expires);
    if (c.rotated) test::write_file(dir / "host" / "updates" / "keys.signed", rotation);
    auto answer = work(app, "launcher_check", "stable");
    const std::string reply = answer ? json::write(*answer) : "error: " + answer.error().text();
    EXPECT_TRUE(reply.starts_with(c.reply)) << c.name << ": " << reply;
  }
}

TEST_F(LauncherOps, StartUpHandsOffOnlyToAStoredNewerLauncher) {
  const fs::path folder = data_ / "launcher";
  const fs::path record = dir_ / "record";
  auto recording = test::script_release(key_, "0.2.0", "echo ran >> '" + record.string() + "'\nexit 0\n");
  auto ran = [&] { return fs::exists(record) ? test::read_file(record) : ""; };

  // No launcher folder: nothing is created and nothing runs.
  EXPECT_FALSE(handed_off(app_));
  EXPECT_FALSE(fs::exists(data_));

  test::store_bundle(folder, recording);
  {
    // A hand-off child opens its own window, whatever waits in the launcher folder.
    test::ChildHome child(dir_ / "home");
    EXPECT_FALSE(handed_off(app_));
    EXPECT_EQ(ran(), "");
  }
  EXPECT_EQ(handed_off(app_), os::Exit{});
  EXPECT_EQ(ran(), "ran\n");

  // Errors leave no trace: a damaged bundle stays, and the launcher starts as usual.
  test::write_file(folder / "launcher.bundle", "damaged");
  EXPECT_FALSE(handed_off(app_));
  EXPECT_EQ(test::read_file(folder / "launcher.bundle"), "damaged");
  EXPECT_EQ(test::entries(folder), std::vector<std::string>{"launcher.bundle"});
  // So does a feed that cannot be made.
  test::store_bundle(folder, recording);
  app_.settings.release_key = "00";
  EXPECT_FALSE(handed_off(app_));
  EXPECT_EQ(ran(), "ran\n");
}

// The key the test launchers are built with (tests/data/launcher-test.key).
test::TestKey launcher_key() {
  std::string text = test::read_file(VK_TEST_LAUNCHER_KEY);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto secret = ed25519::secret_key(hex::decode(text).value()).value();
  return {ed25519::public_of(secret), secret};
}

// The installed launcher run as a shell runs a job, with a stored newer one that becomes a
// process only a signal ends. Once that one runs, the job's whole group gets a signal, as a
// terminal or a session sends it: the installed launcher ends as its child did, keeps the bundle
// and opens no window (there is no display: a window would end it with 101).
TEST(StartUp, AQuitDuringTheHandOffEndsTheLauncherAndKeepsTheUpdate) {
  for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    const std::string name = ::sigabbrev_np(signal);
    test::TempDir dir;
    const fs::path folder = dir / "xdg" / "com.tarvex.voskelin.launcher" / "launcher";
    const fs::path up = dir / "up";
    test::store_bundle(folder, test::script_release(launcher_key(), "0.2.0",
                                                    "touch '" + up.string() + "'\nexec sleep 1000\n"));
    test::Launch launch;
    // No core file of a Ctrl-\ in the build folder, where the child runs.
    launch.argv = {"/bin/sh", "-c", "ulimit -c 0; exec \"$0\"", VK_TEST_LAUNCHER};
    launch.env = {{"XDG_DATA_HOME", (dir / "xdg").string()},
                  {"DISPLAY", std::nullopt},
                  {"WAYLAND_DISPLAY", std::nullopt},
                  {"VOSKELIN_LAUNCHER_CHILD", std::nullopt}};
    launch.own_group = true;
    test::Background launcher(launch, dir / "out", dir / "err");
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !fs::exists(up) && !launcher.poll() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(fs::exists(up)) << name << ": " << test::read_file(dir / "err");
    launcher.signal_group(signal);
    EXPECT_EQ(launcher.wait(), 128 + signal) << name << ": " << test::read_file(dir / "err");
    EXPECT_EQ(test::read_file(dir / "err"), "") << name;
    EXPECT_EQ(test::entries(folder), std::vector<std::string>{"launcher.bundle"}) << name;
  }
}

}  // namespace
}  // namespace vk
