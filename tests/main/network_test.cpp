// The launcher's operations over the networks players have: HTTPS with HTTP/2 from nginx, a
// forward proxy (squid) with and without a login, and the failures they meet, as the command
// line shows them.
#include <gtest/gtest.h>

#include <set>

#include "base/json.h"
#include "tests/support/nginx.h"
#include "tests/support/ports.h"
#include "tests/support/publisher.h"
#include "tests/support/squid.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::kGame;
using test::noise;

constexpr std::size_t MiB = 1 << 20;
const test::ProxyLogin kLogin{"alice", "s3cret-word"};

using Env = std::map<std::string, std::optional<std::string>>;

// The environment of a launcher run: no proxy unless the case names one.
Env environment(const Env& proxies, const std::optional<fs::path>& authority) {
  Env env = {{"VOSKELIN_LAUNCHER_CHILD", std::nullopt}, {"http_proxy", std::nullopt}, {"https_proxy", std::nullopt},
             {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt},
             {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}, {"VOSKELIN_TEST_CA", std::nullopt}};
  if (authority) env["VOSKELIN_TEST_CA"] = authority->string();
  for (const auto& [name, value] : proxies) env[name] = value;
  return env;
}

test::Finished ctl(const fs::path& data, const std::string& base, const std::string& key, const std::string& op,
                   const Env& env, const std::string& channel = "stable") {
  test::Launch launch;
  launch.argv = {VK_TEST_CTL, data.string(), base, key, op, channel};
  launch.env = env;
  return test::run(launch);
}

// Several objects and many files, so that an install has many requests in flight.
Files game(std::uint64_t seed) {
  Files files{{kGame, noise(seed, 2 * MiB)}, {"data/world.pak", noise(seed + 1, 24 * MiB)}};
  for (int i = 0; i < 40; ++i) files["data/small/" + std::to_string(i)] = noise(seed + 10 + i, 20'000 + i);
  return files;
}

std::uint64_t total(const Release& release) {
  std::uint64_t bytes = 0;
  for (const auto& asset : release.files) bytes += asset.size;
  return bytes;
}

// Where the server offers HTTP/2, the requests of an install share a few connections.
TEST(Network, InstallsOverHttp2OnAFewConnections) {
  if (test::Nginx::path().empty()) GTEST_SKIP() << "nginx is not installed";
  test::TempDir dir;
  test::TestCa ca(dir / "ca");
  test::Publisher pub(dir / "server");
  Release release = pub.publish("1.0.0", game(1));
  test::Nginx nginx(dir / "nginx", pub.publication(), ca.server());
  ASSERT_TRUE(nginx.ready()) << nginx.errors();
  auto apply = ctl(dir / "data", nginx.base(), pub.key().public_hex(), "apply", environment({}, ca.authority()));
  ASSERT_EQ(apply.status, 0) << apply.err;
  auto reply = json::parse(apply.out);
  ASSERT_TRUE(reply.has_value()) << apply.out;
  EXPECT_EQ((*reply)["downloaded"], total(release));
  auto connections = nginx.connections();
  std::set<std::string> distinct(connections.begin(), connections.end());
  EXPECT_GT(connections.size(), 8u) << "the install asks for many ranges";
  EXPECT_LE(distinct.size(), 4u) << connections.size() << " requests";
}

// check, apply and the launcher's own check all go through the proxy the environment names,
// over HTTPS (a tunnel) and plain HTTP, with and without a login in the proxy's URL.
TEST(Network, EveryOperationThroughAForwardProxy) {
  if (test::Nginx::path().empty() || test::Squid::path().empty()) GTEST_SKIP() << "nginx or squid missing";
  test::TempDir dir;
  test::TestCa ca(dir / "ca");
  test::Publisher pub(dir / "server");
  Release release = pub.publish("1.0.0", game(2));
  test::Nginx nginx(dir / "nginx", pub.publication(), ca.server());
  ASSERT_TRUE(nginx.ready()) << nginx.errors();
  test::Squid open(dir / "squid-open");
  test::Squid guarded(dir / "squid-login", kLogin);
  ASSERT_TRUE(open.ready()) << open.errors();
  ASSERT_TRUE(guarded.ready()) << guarded.errors();
  const std::string https_host = "127.0.0.1:" + std::to_string(nginx.port());
  const std::string http_host = "http://" + pub.server().url().substr(7) + "/updates/stable-linux.signed";

  struct Case {
    const char* name;
    std::string base;
    Env proxies;
    test::Squid* proxy;
    std::string seen;  // in the proxy's log for every request
    bool login;
  };
  const Case cases[] = {
      {"https, no login", nginx.base(), {{"https_proxy", open.url()}}, &open, "CONNECT " + https_host, false},
      {"https, login", nginx.base(), {{"https_proxy", guarded.url(kLogin)}}, &guarded, "CONNECT " + https_host, true},
      {"https through all_proxy", nginx.base(), {{"ALL_PROXY", guarded.url(kLogin)}}, &guarded,
       "CONNECT " + https_host, true},
      {"http, login", pub.server().base(), {{"http_proxy", guarded.url(kLogin)}}, &guarded, "GET " + http_host, true},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = dir / ("data" + std::to_string(++run));
    const Env env = environment(c.proxies, ca.authority());
    const std::size_t before = c.proxy->access_log().size();
    auto check = ctl(data, c.base, pub.key().public_hex(), "check", env);
    ASSERT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.out.find(R"("latest":"1.0.0")"), std::string::npos) << check.out;
    auto apply = ctl(data, c.base, pub.key().public_hex(), "apply", env);
    ASSERT_EQ(apply.status, 0) << apply.err;
    auto reply = json::parse(apply.out);
    ASSERT_TRUE(reply.has_value()) << apply.out;
    EXPECT_EQ((*reply)["downloaded"], total(release));
    // A missing file through the proxy is the server's 404, not a document that fails its check.
    auto own = ctl(data, c.base, pub.key().public_hex(), "launcher_check", env);
    EXPECT_EQ(own.status, 1);
    EXPECT_EQ(own.err, "Файл не найден на сервере: HTTP status 404\n");
    auto beta = ctl(data, c.base, pub.key().public_hex(), "check", env, "beta");
    EXPECT_EQ(beta.status, 1);
    EXPECT_EQ(beta.err, "Файл не найден на сервере: HTTP status 404\n");

    const std::string log = c.proxy->access_log().substr(before);
    EXPECT_NE(log.find(c.seen), std::string::npos) << log;
    if (c.login) {
      EXPECT_NE(log.find(" alice "), std::string::npos) << log;
    }
  }
}

// A proxy that wants a login it did not get, a proxy that cannot be used, and the proxy left
// out by no_proxy; the password of a proxy is shown nowhere.
TEST(Network, ProxyLoginRefusedAndNoProxy) {
  if (test::Nginx::path().empty() || test::Squid::path().empty()) GTEST_SKIP() << "nginx or squid missing";
  test::TempDir dir;
  test::TestCa ca(dir / "ca");
  test::Publisher pub(dir / "server");
  pub.publish("1.0.0", {{kGame, noise(3, 1000)}});
  test::Nginx nginx(dir / "nginx", pub.publication(), ca.server());
  ASSERT_TRUE(nginx.ready()) << nginx.errors();
  test::Squid guarded(dir / "squid", kLogin);
  ASSERT_TRUE(guarded.ready()) << guarded.errors();
  const test::ProxyLogin wrong{"alice", "not-the-word"};
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_port());

  struct Case {
    const char* name;
    std::string base;
    Env proxies;
    std::string error;  // empty: the check succeeds
  };
  const Case cases[] = {
      {"https, no login", nginx.base(), {{"https_proxy", guarded.url()}},
       "Прокси-сервер требует вход: CONNECT tunnel failed, response 407\n"},
      {"https, wrong password", nginx.base(), {{"https_proxy", guarded.url(wrong)}},
       "Прокси-сервер требует вход: CONNECT tunnel failed, response 407\n"},
      {"http, no login", pub.server().base(), {{"http_proxy", guarded.url()}},
       "Прокси-сервер требует вход: HTTP status 407\n"},
      {"http, wrong password", pub.server().base(), {{"http_proxy", guarded.url(wrong)}},
       "Прокси-сервер требует вход: HTTP status 407\n"},
      {"no_proxy leaves the proxy out", nginx.base(), {{"https_proxy", closed}, {"no_proxy", "127.0.0.1"}}, ""},
      // curl names a proxy it cannot use by its URL: the login is left out of it.
      {"proxy of an unknown scheme", nginx.base(), {{"https_proxy", "foo://alice:not-the-word@127.0.0.1:1"}},
       "Сервер отклонил подключение: Unsupported proxy scheme for 'foo://***@127.0.0.1:1'\n"},
      {"proxy URL that does not parse", nginx.base(), {{"https_proxy", "http://alice:not-the-word@[bad"}},
       "Прокси-сервер не найден: Unsupported proxy syntax in 'http://***@[bad'\n"},
      {"proxy without a scheme that does not parse", nginx.base(), {{"https_proxy", "alice:not-the-word@[bad"}},
       "Прокси-сервер не найден: Unsupported proxy syntax in '***@[bad'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto check = ctl(dir / "data", c.base, pub.key().public_hex(), "check", environment(c.proxies, ca.authority()));
    if (c.error.empty()) {
      EXPECT_EQ(check.status, 0) << check.err;
      continue;
    }
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, c.error);
    EXPECT_EQ((check.out + check.err).find(wrong.password), std::string::npos);
  }
}

// The failures a player meets, in words, with the library's text after the colon.
TEST(Network, FailuresAsTheCommandLineShowsThem) {
  if (test::Nginx::path().empty()) GTEST_SKIP() << "nginx is not installed";
  test::TempDir dir;
  test::TestCa ca(dir / "ca");
  test::Publisher pub(dir / "server");
  pub.publish("1.0.0", {{kGame, noise(4, 1000)}});
  test::Nginx untrusted(dir / "nginx", pub.publication(), ca.untrusted());
  ASSERT_TRUE(untrusted.ready()) << untrusted.errors();
  test::TempDir empty;
  test::ReleaseServer nothing(empty.path());
  test::ReleaseServer failing(pub.publication());
  failing.fault({.kind = test::Fault::status, .code = 500});
  const int closed = test::free_port();

  struct Case {
    const char* name;
    std::string base;
    std::string error;  // the start of the line
  };
  const Case cases[] = {
      {"closed port", "http://127.0.0.1:" + std::to_string(closed) + "/updates",
       "Сервер отклонил подключение: Failed to connect to 127.0.0.1 port " + std::to_string(closed)},
      {"unknown host", "https://nonexistent.invalid/updates",
       "Сервер не найден: Could not resolve host: nonexistent.invalid\n"},
      {"certificate of no authority", untrusted.base(), "Сертификат сервера не доверенный: SSL certificate problem"},
      {"not found", nothing.base(), "Файл не найден на сервере: HTTP status 404\n"},
      {"server error", failing.base(), "Ошибка сервера 500: HTTP status 500\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto check = ctl(dir / "data", c.base, pub.key().public_hex(), "check", environment({}, ca.authority()));
    EXPECT_EQ(check.status, 1);
    EXPECT_TRUE(check.err.starts_with(c.error)) << check.err;
  }
}

}  // namespace
}  // namespace vk
