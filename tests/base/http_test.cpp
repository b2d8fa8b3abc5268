// The HTTP client against real local servers: requests as sent, statuses, redirects, time
// limits, transport errors and streamed bodies.
#include "base/http.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "tests/support/http_server.h"
#include "tests/support/release_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace vk::http {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::Seen;

std::unique_ptr<Client> make_client() { return std::move(Client::create().value()); }

// A certificate authority of this test process, trusted by its clients from the first call.
const test::TestCa& ca() {
  static test::TempDir dir;
  static test::TestCa made(dir / "ca");
  static test::TrustedCa trusted(made);
  return made;
}

// Plain HTTP, where each request has a connection of its own, and HTTPS, where the requests
// of a client share its one loop.
struct Scheme {
  const char* name;
  bool tls;
  std::optional<test::Tls> server() const { return tls ? std::optional(ca().server()) : std::nullopt; }
};
constexpr Scheme kSchemes[] = {{"http", false}, {"https", true}};

// The same seed gives the same bytes, so a failure can be repeated. Bytes without a pattern also
// show pieces that arrive twice or in the wrong order, which a run of one letter would hide.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

TEST(Http, SendsHeadersAndQueryAndReadsStatusHeadersBody) {
  test::HttpServer server([](const Seen&) {
    return Reply{203, "hello", {{"X-Answer", "  42 "}}, "text/plain"};
  });
  auto client = make_client();
  Request request{.url = server.url() + "/wharf/latest",
                  .headers = {{"X-Test", "yes"}},
                  .query = {{"target", "tarvex/voskelin"}, {"q", "a b&c=d"}}};
  auto response = client->send(request);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ((*response)->status(), 203);
  EXPECT_EQ((*response)->header("x-answer"), "42");
  EXPECT_EQ((*response)->header("X-Missing"), std::nullopt);
  EXPECT_EQ((*response)->read_all().value(), "hello");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/wharf/latest");
  EXPECT_EQ(seen[0].query, "target=tarvex%2Fvoskelin&q=a+b%26c%3Dd");
  EXPECT_EQ(seen[0].header("X-Test"), "yes");
  EXPECT_EQ(seen[0].header("User-Agent"), "voskelin-launcher/0.1.2 (linux)");
}

TEST(Http, PostsJson) {
  test::HttpServer server([](const Seen&) { return Reply{204, "", {}, "text/plain"}; });
  auto client = make_client();
  // No method is given: a JSON body alone makes the request a POST and sets its content type.
  auto response = client->send({.url = server.url() + "/measure", .json_body = R"({"kind":"play"})"});
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ((*response)->status(), 204);
  EXPECT_EQ((*response)->read_all().value(), "");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"kind":"play"})");
}

TEST(Http, StatusesAndRedirects) {
  struct Case {
    const char* name;
    int status;
    bool fail_on_status;
    std::string error;  // empty: a response with `status`
  };
  const Case cases[] = {
      {"not found", 404, true, "Файл не найден на сервере: HTTP status 404"},
      {"server error", 500, true, "Ошибка сервера 500: HTTP status 500"},
      {"bad request wanted", 400, false, ""},
      {"redirect", 302, true, "HTTP status 302: a redirect, not followed"},
      {"permanent redirect", 301, true, "HTTP status 301: a redirect, not followed"},
      {"redirect wanted", 302, false, ""},
      {"success", 200, true, ""},
  };
  for (const auto& c : cases) {
    test::HttpServer server([&](const Seen& seen) {
      if (seen.path == "/elsewhere") return Reply{200, "followed"};
      return Reply{c.status, "body", {{"Location", "/elsewhere"}}, "text/plain"};
    });
    auto client = make_client();
    auto response = client->send({.url = server.url() + "/x", .fail_on_status = c.fail_on_status});
    if (!c.error.empty()) {
      ASSERT_FALSE(response) << c.name;
      EXPECT_EQ(response.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(response) << c.name << ": " << response.error().text();
    EXPECT_EQ((*response)->status(), c.status) << c.name;
    EXPECT_EQ((*response)->read_all().value(), "body") << c.name;
    EXPECT_EQ(server.request_count(), 1u) << c.name;
  }
}

// Nothing is ever decoded: a body in a content encoding nobody asked for is refused.
TEST(Http, ContentEncodingsAreRefused) {
  // "Identity" with a capital letter passes as no encoding at all, so the value is compared
  // without regard to case.
  struct Case {
    const char* name;
    const char* encoding;  // nullptr: none sent
    std::string error;     // empty: the body as sent
  } cases[] = {
      {"none", nullptr, ""},
      {"identity", "Identity", ""},
      {"gzip", "gzip", "HTTP content encoding gzip, not asked for"},
      {"br", "br", "HTTP content encoding br, not asked for"},
  };
  for (const auto& c : cases) {
    test::HttpServer server([&](const Seen&) {
      // The same bytes go out in each case, so only the header can decide whether the body is
      // refused.
      Reply reply{200, "\x1f\x8b body"};
      if (c.encoding) reply.headers.emplace_back("Content-Encoding", c.encoding);
      return reply;
    });
    // The client is a temporary that is gone at the end of this statement, yet the body is read
    // further down: the response has to keep what it needs alive.
    auto response = make_client()->send({.url = server.url() + "/x"});
    if (!c.error.empty()) {
      ASSERT_FALSE(response) << c.name;
      EXPECT_EQ(response.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(response) << c.name << ": " << response.error().text();
    EXPECT_EQ((*response)->read_all().value(), "\x1f\x8b body") << c.name;
  }
}

// A failed transfer reads as what a player meets, with curl's own text after the colon.
TEST(Http, TransportErrorsInWordsWithCurlsTextAsTheCause) {
  std::string closed;
  {
    test::HttpServer gone([](const Seen&) { return Reply{}; });
    closed = gone.url() + "/x";
  }
  struct Case {
    const char* name;
    std::string url;
    std::string error;  // the start of the text
  } cases[] = {
      {"closed port", closed, "Сервер отклонил подключение: Failed to connect to 127.0.0.1 port"},
      {"closed port, https", "https" + closed.substr(4), "Сервер отклонил подключение: Failed to connect"},
      {"unknown host", "http://nonexistent.invalid/x", "Сервер не найден: Could not resolve host: nonexistent.invalid"},
      {"unknown scheme", "gopher://127.0.0.1/x", "Ошибка сети: Protocol \"gopher\" not supported"},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    auto response = client->send({.url = c.url});
    ASSERT_FALSE(response) << c.name;
    EXPECT_TRUE(response.error().text().starts_with(c.error)) << c.name << ": " << response.error().text();
  }
}

// The server's certificate must chain to a trusted root: the system's, or in test builds the
// tests' own authority.
TEST(Http, TlsChecksTheServerAgainstTheTrustedRoots) {
  struct Case {
    const char* name;
    test::Tls tls;
    std::string error;  // the start of the text; empty: the body arrives
  } cases[] = {
      {"signed by the trusted authority", ca().server(), ""},
      {"signed by itself", ca().untrusted(), "Сертификат сервера не доверенный: SSL certificate problem"},
  };
  for (const auto& c : cases) {
    test::HttpServer server([](const Seen&) { return Reply{200, "secret"}; }, c.tls);
    ASSERT_TRUE(server.url().starts_with("https://"));
    auto response = make_client()->send({.url = server.url() + "/x"});
    if (c.error.empty()) {
      ASSERT_TRUE(response) << c.name << ": " << response.error().text();
      EXPECT_EQ((*response)->read_all().value(), "secret") << c.name;
    } else {
      ASSERT_FALSE(response) << c.name;
      EXPECT_TRUE(response.error().text().starts_with(c.error)) << c.name << ": " << response.error().text();
    }
  }
}

TEST(Http, WholeRequestLimitCoversHeadersAndBody) {
  test::TempDir dir;
  test::write_file(dir / "f", std::string(100'000, 'x'));
  test::ReleaseServer server(dir.path());
  auto client = make_client();

  // No answer at all: the limit ends the wait for the headers.
  {
    test::HttpServer silent([](const Seen&) {
      // Five times the 200 ms the request allows, so the answer comes too late.
      std::this_thread::sleep_for(1s);
      return Reply{};
    });
    auto response = client->send({.url = silent.url() + "/x", .timeout = 200ms});
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().text().find("timed out"), std::string::npos) << response.error().text();
  }
  // Headers sent, then a stall before the first byte of the body, or in its middle.
  for (std::uint64_t at : {std::uint64_t{0}, std::uint64_t{50'000}}) {
    server.fault({.kind = test::Fault::stall, .at = at});
    auto response = client->send({.url = server.base() + "/f", .timeout = 300ms});
    // The headers arrive in time, so send succeeds. The limit keeps running after that and ends
    // the transfer inside read_all.
    ASSERT_TRUE(response) << response.error().text();
    auto body = (*response)->read_all();
    ASSERT_FALSE(body) << at;
    EXPECT_NE(body.error().text().find("timed out"), std::string::npos) << body.error().text();
  }
  // A stall that ends in time is only slow.
  server.fault({.kind = test::Fault::stall, .at = 10, .stall_for = 50ms});
  // A stall of 50 ms fits well within 5 s, so the whole body must arrive.
  auto response = client->send({.url = server.base() + "/f", .timeout = 5s});
  ASSERT_TRUE(response);
  EXPECT_EQ((*response)->read_all().value().size(), 100'000u);
}

TEST(Http, StallLimitReplacesTheWholeRequestLimit) {
  test::TempDir dir;
  const std::string content = random_bytes(100'000, 3);
  test::write_file(dir / "f", content);
  test::ReleaseServer server(dir.path());
  // Both limits are set on the client; each request picks one of them through stall_only.
  auto client = std::move(Client::create({.timeout = 200ms, .stall_limit = 1s}).value());
  // A slow link: ten pieces at least 60 ms apart take longer than the whole-request limit.
  const test::Fault slow{.kind = test::Fault::throttle, .at = 10'000, .stall_for = 60ms};
  struct Case {
    const char* name;
    test::Fault fault;
    bool stall_only;
    const char* error;  // part of the transfer's own text; empty when the body arrives whole
  } cases[] = {
      {"slow link, whole-request limit", slow, false, "timed out"},
      {"slow link, stall limit", slow, true, ""},
      {"stall before the body", {.kind = test::Fault::stall, .at = 0}, true, "too slow"},
      {"stall in the middle", {.kind = test::Fault::stall, .at = 50'000}, true, "too slow"},
  };
  for (const auto& c : cases) {
    server.fault(c.fault);
    // The slow body of 100,000 bytes comes in pieces of 10,000, so its nine gaps alone take 540
    // ms. That breaks the 200 ms limit for the whole request, but no single gap of 60 ms comes
    // near the stall limit of 1 s.
    auto response = client->send({.url = server.base() + "/f", .stall_only = c.stall_only});
    ASSERT_TRUE(response) << c.name << ": " << response.error().text();
    auto body = (*response)->read_all();
    if (*c.error == '\0') {
      ASSERT_TRUE(body) << c.name << ": " << body.error().text();
      // Compared inside EXPECT_TRUE, so that a mismatch does not print 100,000 random bytes.
      EXPECT_TRUE(*body == content) << c.name;
    } else {
      ASSERT_FALSE(body) << c.name;
      EXPECT_NE(body.error().text().find(c.error), std::string::npos) << c.name << ": " << body.error().text();
    }
  }
}

// A read waiting for a server that stalls ends when another thread cancels it, and so does
// every later read.
TEST(Http, CancelEndsAReadThatWaits) {
  for (const Scheme& scheme : kSchemes) {
    SCOPED_TRACE(scheme.name);
    test::TempDir dir;
    test::write_file(dir / "f", random_bytes(100'000, 5));
    test::ReleaseServer server(dir.path(), "/updates", scheme.server());
    server.fault({.kind = test::Fault::stall, .at = 50'000});
    auto client = std::move(Client::create().value());
    auto response = client->send({.url = server.base() + "/f", .stall_only = true});
    ASSERT_TRUE(response) << response.error().text();
    std::string got(100'000, '\0');
    Result<void> read = fail("not run");
    std::thread reading([&] { read = read_exact(**response, std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size())); });
    // The first 50,000 bytes arrive; then the reader waits for the stalled rest.
    for (auto until = std::chrono::steady_clock::now() + 10s; server.bytes_sent() < 50'000 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    (*response)->cancel();
    reading.join();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "cancelled");
    std::uint8_t more[16];
    auto again = (*response)->read(more);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "cancelled");
  }
}

// A stop set on another thread ends a read that waits for a stalled body at once, with the
// stop's error, whether the client or the request watches it; a request sent while it is set
// fails at once.
TEST(Http, AStopEndsTheRequestsThatWatchIt) {
  for (const Scheme& scheme : kSchemes) {
    SCOPED_TRACE(scheme.name);
    test::TempDir dir;
    test::write_file(dir / "f", random_bytes(100'000, 6));
    for (bool on_client : {true, false}) {
      const char* name = on_client ? "the client's stop" : "the request's stop";
      test::ReleaseServer server(dir.path(), "/updates", scheme.server());
      server.fault({.kind = test::Fault::stall, .at = 50'000});
      Stop stop("stopped here");
      auto client = std::move(Client::create({.stop = on_client ? &stop : nullptr}).value());
      const Request request{.url = server.base() + "/f", .stall_only = true, .stop = on_client ? nullptr : &stop};
      auto response = client->send(request);
      ASSERT_TRUE(response) << name << ": " << response.error().text();
      std::string got(100'000, '\0');
      Result<void> read = fail("not run");
      std::thread reading(
          [&] { read = read_exact(**response, std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size())); });
      for (auto until = std::chrono::steady_clock::now() + 10s;
           server.bytes_sent() < 50'000 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
      }
      stop.store(true);
      reading.join();
      ASSERT_FALSE(read) << name;
      EXPECT_EQ(read.error().text(), "stopped here") << name;
      EXPECT_EQ(read.error().kind(), Error::Kind::paused) << name;
      auto again = client->send(request);
      ASSERT_FALSE(again) << name;
      EXPECT_EQ(again.error().text(), "stopped here") << name;
      server.clear_fault();
    }
  }
}

TEST(Http, AReaderThatWaitsIsNoStall) {
  for (const Scheme& scheme : kSchemes) {
    SCOPED_TRACE(scheme.name);
    test::TempDir dir;
    const std::string content = random_bytes(3 * 1024 * 1024, 4);
    test::write_file(dir / "f", content);
    test::ReleaseServer server(dir.path(), "/updates", scheme.server());
    auto client = std::move(Client::create({.stall_limit = 1s}).value());
    auto response = client->send({.url = server.base() + "/f", .stall_only = true});
    ASSERT_TRUE(response) << response.error().text();
    std::string got(content.size(), '\0');
    auto bytes = std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size());
    ASSERT_TRUE(read_exact(**response, bytes.first(1000)));
    // The consumer is busy (a slow disk) for longer than the stall limit; nothing was asked for.
    std::this_thread::sleep_for(2500ms);
    auto rest = read_exact(**response, bytes.subspan(1000));
    ASSERT_TRUE(rest) << rest.error().text();
    EXPECT_TRUE(got == content);
  }
}

TEST(Http, StreamsBodiesInAnyReadSizeUpToTheLimit) {
  for (const Scheme& scheme : kSchemes) {
    SCOPED_TRACE(scheme.name);
    test::TempDir dir;
    const std::string content = random_bytes(5 * 1024 * 1024 + 17, 1);
    test::write_file(dir / "big", content);
    test::ReleaseServer server(dir.path(), "/updates", scheme.server());
    auto client = make_client();

    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{7}, std::size_t{300'001}}) {
      auto response = client->send({.url = server.base() + "/big"});
      ASSERT_TRUE(response) << response.error().text();
      std::string got;
      std::vector<std::uint8_t> buffer(piece);
      // Tiny reads take long over 5 MiB: read the start that way, the rest in one go.
      while (got.size() < (piece < 100 ? 200'000u : content.size())) {
        auto n = (*response)->read(buffer);
        ASSERT_TRUE(n) << n.error().text();
        ASSERT_NE(*n, 0u);
        got.append(reinterpret_cast<char*>(buffer.data()), *n);
      }
      got += (*response)->read_all().value();
      EXPECT_TRUE(got == content) << "reads of " << piece;
    }

    auto limited = client->send({.url = server.base() + "/big", .limit = 1000});
    ASSERT_TRUE(limited);
    EXPECT_EQ((*limited)->read_all().value(), content.substr(0, 1000));
    std::uint8_t byte;
    EXPECT_EQ((*limited)->read({&byte, 1}).value(), 0u);
  }
}

TEST(Http, TruncatedBodyIsAReadErrorWithCurlsText) {
  for (const Scheme& scheme : kSchemes) {
    SCOPED_TRACE(scheme.name);
    test::TempDir dir;
    test::write_file(dir / "f", std::string(1'000'000, 'x'));
    test::ReleaseServer server(dir.path(), "/updates", scheme.server());
    server.fault({.kind = test::Fault::truncate, .at = 300'000});
    auto client = make_client();
    auto response = client->send({.url = server.base() + "/f"});
    ASSERT_TRUE(response);
    auto body = (*response)->read_all();
    ASSERT_FALSE(body);
    EXPECT_NE(body.error().text().find("transfer closed with"), std::string::npos) << body.error().text();
  }
}

TEST(Http, ReusesConnectionsAfterErrorAnswersAndResponsesOutliveTheClient) {
  for (const Scheme& scheme : kSchemes) {
    SCOPED_TRACE(scheme.name);
    test::TempDir dir;
    test::write_file(dir / "f", "abc");
    test::ReleaseServer server(dir.path(), "/updates", scheme.server());
    std::unique_ptr<Response> kept;
    {
      auto client = make_client();
      for (int i = 0; i < 3; ++i) {
        auto response = client->send({.url = server.base() + "/f"});
        ASSERT_TRUE(response);
        EXPECT_EQ((*response)->read_all().value(), "abc");
      }
      // A body read to its last byte without asking for the end frees its connection too.
      for (int i = 0; i < 2; ++i) {
        auto response = client->send({.url = server.base() + "/f"});
        ASSERT_TRUE(response);
        std::uint8_t bytes[3];
        ASSERT_TRUE(read_exact(**response, bytes));
      }
      // And so does an error answer, whose short body nobody reads.
      EXPECT_FALSE(client->send({.url = server.base() + "/missing"}));
      kept = std::move(client->send({.url = server.base() + "/f"}).value());
    }
    EXPECT_EQ(kept->read_all().value(), "abc");
    auto log = server.log();
    ASSERT_EQ(log.size(), 7u);
    for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].client_port, log[0].client_port) << i;
  }
}

// Requests of many threads at once, each with a range of its own, all read right: on HTTPS they
// share the client's loops.
TEST(Http, ManyThreadsAtOnceEachGetTheirOwnBytes) {
  for (const Scheme& scheme : kSchemes) {
    SCOPED_TRACE(scheme.name);
    test::TempDir dir;
    const std::string content = random_bytes(2 * 1024 * 1024, 8);
    test::write_file(dir / "f", content);
    test::ReleaseServer server(dir.path(), "/updates", scheme.server());
    auto client = make_client();
    // No more threads than the test server has for its connections (8 at least).
    constexpr int kThreads = 8, kEach = 6;
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int k = 0; k < kEach; ++k) {
          const std::size_t start = static_cast<std::size_t>(i * 97'003 + k * 31'337) % (content.size() / 2);
          const std::size_t size = 1 + static_cast<std::size_t>(i * 7'919 + k * 65'537) % (content.size() / 2);
          auto response = client->send({.url = server.base() + "/f",
                                        .headers = {{"Range", fmt::format("bytes={}-{}", start, start + size - 1)}}});
          auto body = response ? (*response)->read_all() : Result<std::string>(std::unexpected(response.error()));
          if (!body) {
            failures[i] = body.error().text();
          } else if (*body != content.substr(start, size)) {
            failures[i] = fmt::format("wrong bytes for {}+{}", start, size);
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], "") << "thread " << i;
    EXPECT_EQ(server.requests(), std::size_t{kThreads * kEach});
  }
}

// Sets the process's download limit for the scope.
class Limit {
 public:
  explicit Limit(std::uint64_t bytes_per_second) { set_download_limit(bytes_per_second); }
  // 0 takes the limit off. Doing it here covers a test that an ASSERT leaves early; the limit
  // belongs to the process and would slow the tests after it.
  ~Limit() { set_download_limit(0); }
  // The end of a copy would take the limit off while the first object is still in scope.
  Limit(const Limit&) = delete;
  Limit& operator=(const Limit&) = delete;
};

// The download limit is one budget for every transfer at once: three bodies read side by side
// keep to it together over 5 s, and a change while they are read holds within a second. The
// limit bounds the rate from above, closely; from below only loosely (half of it), as a busy
// machine may hold the readers back, yet enough to tell each limit from the one before.
TEST(Http, DownloadLimitIsOneBudgetForEveryTransfer) {
  // Large enough that no reader runs dry while the rate is measured: about 6 s at 1.5 MB/s, 4 s at
  // 0.5 MB/s and 3 s at 3 MB/s use some 20 MB of the 30 MB.
  constexpr std::size_t kFiles = 3, kSize = 10'000'000;
  test::TempDir dir;
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < kFiles; ++i) {
    // A seed of its own for each file, so that bytes delivered to the wrong transfer are noticed.
    contents.push_back(random_bytes(kSize, static_cast<unsigned>(10 + i)));
    test::write_file(dir / std::to_string(i), contents.back());
  }
  test::ReleaseServer server(dir.path());
  auto client = make_client();
  Limit limit(1'500'000);

  std::atomic<std::uint64_t> received{0};
  // Each reader writes only the elements with its own index, so no lock is needed; the test looks
  // at them after the joins.
  std::vector<std::string> got(kFiles);
  std::vector<std::string> errors(kFiles);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < kFiles; ++i) {
    // The index is captured by value, as the loop variable moves on while the thread runs.
    readers.emplace_back([&, i] {
      // At these rates a body takes many seconds, so only the stall limit may apply.
      auto response = client->send({.url = server.base() + "/" + std::to_string(i), .stall_only = true});
      if (!response) {
        errors[i] = response.error().text();
        return;
      }
      std::vector<std::uint8_t> buffer(256 * 1024);
      for (;;) {
        auto n = (*response)->read(buffer);
        // An error and the end of the body both finish the thread; only an error leaves a text
        // behind.
        if (!n || *n == 0) {
          if (!n) errors[i] = n.error().text();
          return;
        }
        got[i].append(reinterpret_cast<const char*>(buffer.data()), *n);
        received += *n;
      }
    });
  }
  // Bytes a second over `window`, measured once `settle` has passed.
  auto rate = [&](std::chrono::milliseconds settle, std::chrono::milliseconds window) {
    std::this_thread::sleep_for(settle);
    auto start = std::chrono::steady_clock::now();
    std::uint64_t before = received.load();
    std::this_thread::sleep_for(window);
    std::uint64_t after = received.load();
    // Divides by the time that really passed, as a sleep can last longer than asked for.
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return static_cast<double>(after - before) / took.count();
  };
  auto expect_kept = [](double measured, double bytes_per_second, const char* when) {
    // For 1,500,000 this allows 750,000 to 1,650,000. After the change to 500,000 at most 550,000
    // pass, so the old rate cannot; after the change to 3,000,000 at least 1,500,000 are needed.
    EXPECT_LE(measured, bytes_per_second * 1.1) << when;
    EXPECT_GE(measured, bytes_per_second * 0.5) << when;
  };
  expect_kept(rate(1s, 5s), 1'500'000, "the first limit, over 5 s");
  set_download_limit(500'000);
  expect_kept(rate(1s, 3s), 500'000, "a second after lowering it");
  set_download_limit(3'000'000);
  expect_kept(rate(1s, 2s), 3'000'000, "a second after raising it");
  // Without a limit the rest of the bodies arrives quickly, and the joins need not wait for it at
  // 3 MB/s.
  set_download_limit(0);
  for (auto& reader : readers) reader.join();
  for (std::size_t i = 0; i < kFiles; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_TRUE(got[i] == contents[i]) << i;
  }
}

TEST(Http, UrlParsingAndResolution) {
  auto url = Url::parse("HTTPS://example.org:8443/updates///");
  ASSERT_TRUE(url) << url.error().text();
  // The scheme is put into lower case.
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "example.org");
  // A path that starts with a slash replaces the whole path of the base, "/updates///" included,
  // while scheme, host and port stay.
  EXPECT_EQ(url->resolve("/download/launcher.signed").value(),
            "https://example.org:8443/download/launcher.signed");
  auto with_query = Url::parse("http://127.0.0.1:9/a/b?x=1");
  ASSERT_TRUE(with_query);
  // The query of the base is dropped along with its path.
  EXPECT_EQ(with_query->resolve("/download/x.zip").value(), "http://127.0.0.1:9/download/x.zip");
  // Parsing is not limited to http and https.
  EXPECT_EQ(Url::parse("ftp://host/x").value().scheme(), "ftp");

  // Among these are a missing host, a path without a scheme and a space in the host.
  for (const char* bad : {"", "not a url", "http://", "/updates", "https://exa mple.org/"}) {
    auto parsed = Url::parse(bad);
    EXPECT_FALSE(parsed) << bad;
    if (!parsed) {
      EXPECT_FALSE(parsed.error().text().empty()) << bad;
    }
  }
}

TEST(Http, FormEncoding) {
  EXPECT_EQ(form_encode({{"target", "tarvex/voskelin"}, {"channel_name", "windows"}}),
            "target=tarvex%2Fvoskelin&channel_name=windows");
  // A space becomes +, so a real + must go out as %2B. Of the marks, * - . _ stay and ~ is
  // escaped; é goes byte by byte as its two UTF-8 bytes.
  EXPECT_EQ(form_encode({{"a b", "*-._~+é"}}), "a+b=*-._%7E%2B%C3%A9");
  EXPECT_EQ(form_encode({}), "");
}

}  // namespace
}  // namespace vk::http
