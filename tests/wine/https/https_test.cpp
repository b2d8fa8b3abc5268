// The Windows voskelin-ctl under Wine over HTTPS (curl over the system's TLS) from nginx, whose
// certificate comes from an authority of the test's own: refused while the machine does not
// trust it, trusted once it is among the machine's roots, as an administrator puts it there.
// One Wine prefix of its own, one test at a time: the test changes its certificate store.
#include <gtest/gtest.h>

#include <set>

#include "base/json.h"
#include "lib/release.h"
#include "lib/state.h"
#include "lib/verify.h"
#include "os/whole_file.h"
#include "tests/support/nginx.h"
#include "tests/support/publisher.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/wine/wine.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::noise;

constexpr std::size_t MiB = 1 << 20;

// The prefix's Wine server runs while this lives; a program run in it gets `args`.
class Prefix {
 public:
  Prefix() : prefix_(std::string(VK_WINDOWS_BUILD) + "/wine-https") {
    auto started = test::run(launch({"--start"}));
    EXPECT_EQ(started.status, 0) << started.err;
    // Windows 10, as players have it: a new prefix says Windows 7, where curl offers no ALPN
    // through Schannel (that came with Windows 8.1), so no HTTP/2.
    auto ten = test::run(
        launch({"reg", "add", "HKCU\\Software\\Wine", "/v", "Version", "/t", "REG_SZ", "/d", "win10", "/f"}));
    EXPECT_EQ(ten.status, 0) << ten.err;
  }
  ~Prefix() { test::run(launch({"--stop"})); }
  Prefix(const Prefix&) = delete;
  Prefix& operator=(const Prefix&) = delete;

  test::Finished run(const std::string& relative, std::vector<std::string> args) const {
    args.insert(args.begin(), test::windows_program(relative).string());
    return test::run(launch(args));
  }

 private:
  test::Launch launch(const std::vector<std::string>& args) const {
    test::Launch out;
    out.argv = {VK_WINE_RUN};
    out.argv.insert(out.argv.end(), args.begin(), args.end());
    // Only the system's store decides: no authority of the tests' (the Windows build has no test
    // hooks anyway) and no proxy.
    out.env = {{"VOSKELIN_WINE_PREFIX", prefix_},  {"VOSKELIN_LAUNCHER_CHILD", std::nullopt},
               {"VOSKELIN_TEST_CA", std::nullopt}, {"http_proxy", std::nullopt},
               {"https_proxy", std::nullopt},      {"HTTPS_PROXY", std::nullopt},
               {"all_proxy", std::nullopt},        {"ALL_PROXY", std::nullopt}};
    return out;
  }

  std::string prefix_;
};

// Several objects and many files, so that an install has many requests in flight.
Files game(std::uint64_t seed) {
  Files files{{"voskelin.exe", noise(seed, 300'000)}, {"data/world.pak", noise(seed + 1, 6 * MiB)}};
  for (int i = 0; i < 20; ++i) files["data/small/" + std::to_string(i)] = noise(seed + 10 + i, 20'000 + i);
  return files;
}

std::string current(const fs::path& channel) {
  auto state = State::load(channel);
  return state && state->current ? *state->current : "";
}

void expect_whole(const fs::path& build, const Release& release) {
  auto checked = verify(build, release);
  EXPECT_TRUE(checked.has_value()) << build << ": " << checked.error().text();
}

TEST(WineHttps, InstallsAndUpdatesOnceTheMachineTrustsTheServersAuthority) {
  if (test::Nginx::path().empty()) GTEST_SKIP() << "nginx is not installed";
  test::TempDir dir;
  test::TestCa ca(dir / "ca");
  test::Publisher pub(dir / "server", "windows");
  Release first = pub.publish("1.0.0", game(1));
  test::Nginx nginx(dir / "nginx", pub.publication(), ca.server());
  ASSERT_TRUE(nginx.ready()) << nginx.errors();
  test::Nginx untrusted(dir / "untrusted", pub.publication(), ca.untrusted());
  ASSERT_TRUE(untrusted.ready()) << untrusted.errors();
  Prefix prefix;
  // By its name, as players' servers are: the check curl makes under Wine matches names only.
  auto named = [](const test::Nginx& server) {
    return "https://localhost:" + std::to_string(server.port()) + "/updates";
  };
  const fs::path channel = dir / "data" / "games" / "stable";
  auto ctl = [&](const std::string& base, const std::string& op) {
    return prefix.run("tests/voskelin-test-ctl.exe",
                      {test::windows_path(dir / "data"), base, pub.key().public_hex(), op, "stable"});
  };
  const std::string refused = "Сертификат сервера не доверенный: ";

  auto before = ctl(named(nginx), "check");
  EXPECT_EQ(before.status, 1);
  EXPECT_TRUE(test::unix_lines(before.err).starts_with(refused)) << before.err;

  const std::string authority = test::windows_path(ca.authority());
  auto trusted = prefix.run("tests/voskelin-test-trust.exe", {"add", authority});
  ASSERT_EQ(trusted.status, 0) << trusted.err;

  auto install = ctl(named(nginx), "apply");
  ASSERT_EQ(install.status, 0) << install.err;
  auto reply = json::parse(test::unix_lines(install.out));
  ASSERT_TRUE(reply.has_value()) << install.out;
  EXPECT_EQ((*reply)["version"], "1.0.0");
  EXPECT_EQ(current(channel), "1.0.0");
  expect_whole(channel / "1.0.0", first);
  // HTTP/2 (ALPN through Schannel): the install's requests share a few connections.
  auto connections = nginx.connections();
  std::set<std::string> distinct(connections.begin(), connections.end());
  EXPECT_GT(connections.size(), 8u) << "the install asks for many ranges";
  EXPECT_LE(distinct.size(), 4u) << connections.size() << " requests";

  Files next = game(1);
  next["data/world.pak"] = noise(99, 6 * MiB);
  Release second = pub.publish("1.1.0", next);
  auto update = ctl(named(nginx), "apply");
  ASSERT_EQ(update.status, 0) << update.err;
  reply = json::parse(test::unix_lines(update.out));
  ASSERT_TRUE(reply.has_value()) << update.out;
  EXPECT_EQ((*reply)["version"], "1.1.0");
  EXPECT_EQ((*reply)["downloaded"], 6 * MiB) << "only the changed file is downloaded";
  expect_whole(channel / "1.1.0", second);

  // The machine's trust is in the authority, not in any certificate for the address.
  auto other = ctl(named(untrusted), "check");
  EXPECT_EQ(other.status, 1);
  EXPECT_TRUE(test::unix_lines(other.err).starts_with(refused)) << other.err;

  // Taken out again, it is refused again.
  auto removed = prefix.run("tests/voskelin-test-trust.exe", {"remove", authority});
  EXPECT_EQ(removed.status, 0) << removed.err;
  auto after = ctl(named(nginx), "check");
  EXPECT_EQ(after.status, 1);
  EXPECT_TRUE(test::unix_lines(after.err).starts_with(refused)) << after.err;
}

}  // namespace
}  // namespace vk
