// The launcher's own update through `work` and voskelin-ctl, against a real release host, and
// the start-up step that hands off to a stored newer launcher.
#include <gtest/gtest.h>

#include "main/action.h"
#include "main/startup.h"
#include "tests/main/fixture.h"
#include "tests/support/launcher_release.h"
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
  EXPECT_EQ(reply("launcher_check"), "error: HTTP status 404");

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
  EXPECT_TRUE(handed_off(app_));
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

}  // namespace
}  // namespace vk
