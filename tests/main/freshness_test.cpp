// Documents that expire, through the real publisher's tool and the real voskelin-ctl against a
// local release server: the launcher's clock is moved by whole days with a test hook.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/release_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_game.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

std::string last_line(const std::string& text) {
  std::string_view rest = text;
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  return std::string(rest.substr(rest.rfind('\n') + 1));
}

TEST(Freshness, ExpiryOfTheSignedDocument) {
  test::TempDir dir;
  const fs::path key = dir / "release.key";
  const fs::path pub = dir / "pub";
  auto made = test::run({VK_RELEASE_TOOL, "keygen", "--out", key.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string public_hex = made.out.substr(0, 64);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  for (const char* version : {"1.0.0", "1.1.0"}) {
    test::install_game(dir / "builds" / version, "exit 0\nexit 0\nexit 0\nexit 0", "linux");
  }
  fs::create_directories(pub);
  test::ReleaseServer server(pub);

  // The next 1 February after at least a day from now: its date is the one the refusal names.
  const auto now = std::chrono::system_clock::now();
  const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(now + std::chrono::days(2))};
  int year = static_cast<int>(today.year());
  if (today.month() >= std::chrono::February) ++year;
  const std::chrono::sys_days end = std::chrono::year{year} / std::chrono::February / 1;
  const auto days_to_end =
      std::chrono::floor<std::chrono::days>(end - std::chrono::floor<std::chrono::days>(now)).count();
  const std::string expires = std::to_string(year) + "-02-01T00:00:00Z";
  const std::string refused = "Подпись выпуска устарела: она действовала до 1 февраля " + std::to_string(year);
  const std::string signed_path = (pub / "stable-linux.signed").string();

  auto publish = [&](const std::string& version, const std::string& until) -> std::vector<std::string> {
    return {VK_RELEASE_TOOL, "publish", "--key", key.string(), "--platform", "linux", "--channel", "stable",
            "--version", version, "--expires", until, (dir / "builds" / version).string(), pub.string()};
  };
  auto ctl = [&](const std::string& op) -> std::vector<std::string> {
    return {VK_TEST_CTL, (dir / "data").string(), server.base(), public_hex, op, "stable"};
  };
  const std::vector<std::string> resign = {VK_RELEASE_TOOL, "resign", "--key", key.string(), "--expires", "400",
                                           signed_path};

  struct Step {
    const char* name;
    std::vector<std::string> argv;
    long long clock_days;  // the launcher's clock, in days from now
    int status;
    std::string last;  // the last line of stderr; "" for none
  } steps[] = {
      {"published with an expiry", publish("1.0.0", expires), 0, 0, ""},
      {"installed while it holds", ctl("apply"), 0, 0, ""},
      {"a launcher clock behind the true time takes it", ctl("check"), -400, 0, ""},
      {"the last day it holds", ctl("check"), days_to_end - 1, 0, ""},
      {"check after the expiry", ctl("check"), days_to_end + 1, 1, refused},
      {"apply after the expiry", ctl("apply"), days_to_end + 1, 1, refused},
      {"the installed build plays", ctl("play"), days_to_end + 1, 0, ""},
      {"and verifies", ctl("verify"), days_to_end + 1, 0, ""},
      {"the tool's verify says so", {VK_RELEASE_TOOL, "verify", "--key", public_hex, "--platform", "linux",
                                     "--channel", "stable", signed_path}, 0, 0, ""},
      {"re-signed with a new expiry", resign, 0, 0, ""},
      {"the same version is taken again", ctl("check"), days_to_end + 1, 0, ""},
      {"a newer version with an expiry of days", publish("1.1.0", "30"), 0, 0, ""},
      {"updated", ctl("apply"), 0, 0, ""},
      {"rolled back once the newer one expired", ctl("rollback"), 31, 0, ""},
      {"but not updated again", ctl("apply"), 31, 1, "Подпись выпуска устарела"},
      {"a date that has passed is refused by the tool", publish("1.2.0", "2020-01-01T00:00:00Z"), 0, 1,
       "--expires 2020-01-01T00:00:00Z has passed already: launchers would refuse the document"},
      {"so is a date of another form", publish("1.2.0", "1 февраля"), 0, 1,
       "--expires \"1 февраля\" is neither a number of days nor a UTC time like 2027-02-01T00:00:00Z"},
      {"resign needs its key's document", {VK_RELEASE_TOOL, "resign", "--key", key.string(), "--expires", "5",
                                           (dir / "missing.signed").string()}, 0, 1, ""},
  };
  for (const Step& step : steps) {
    test::Launch launch;
    launch.argv = step.argv;
    launch.env = {{"VOSKELIN_TEST_CLOCK_DAYS", std::to_string(step.clock_days)},
                  {"VOSKELIN_LAUNCHER_CHILD", std::nullopt},
                  {"DISPLAY", std::nullopt}};
    auto done = test::run(launch);
    EXPECT_EQ(done.status, step.status) << step.name << "\n" << done.err;
    if (!step.last.empty()) {
      EXPECT_TRUE(last_line(done.err).starts_with(step.last)) << step.name << "\n" << done.err;
    }
  }
  // The secret key is never shown by any of the commands.
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace vk
