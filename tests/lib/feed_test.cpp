// The feed against a real local release server: creating a feed, the signed document and its
// checks, byte ranges of objects with every misbehaviour, and verify of installed files.
#include "lib/feed.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "base/digest.h"
#include "base/hex.h"
#include "base/http.h"
#include "lib/verify.h"
#include "tests/support/ports.h"
#include "tests/support/release_server.h"
#include "tests/support/signing.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using test::Fault;

// The same seed gives the same bytes on each run, so a failure can be repeated. Each byte is the
// low end of one 64-bit draw.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// An asset of one chunk in one object.
Asset asset_of(const std::string& path, const std::string& content) {
  Asset asset{path, digest(content), {}, {}, content.size()};
  // An empty file has neither chunk nor object, so nothing is ever fetched for it. For any other,
  // the chunk and the object are both the whole content, under the file's own digest.
  if (!content.empty()) {
    asset.chunks.push_back({static_cast<std::uint32_t>(content.size()), asset.hash});
    asset.objects.push_back(asset.chunks.back());
  }
  return asset;
}

// Refusals waited out in a few milliseconds.
constexpr Retries kQuick{.attempts = 3, .base = 1ms, .most = 5ms};

// Returns once `server` has seen `count` requests, or after a minute.
void wait_for_requests(const test::ReleaseServer& server, std::size_t count) {
  // Running out of time is not reported here. The caller's check of the request count is what
  // notices it.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (server.requests() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
}

// A short read fails the test but still returns a string of `size` bytes, with zeros where nothing
// arrived, so the comparison that follows fails as well.
std::string read_all(Reader& reader, std::uint64_t size) {
  std::string got(size, '\0');
  auto read = read_exact(reader, std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size()));
  EXPECT_TRUE(read) << read.error().text();
  return got;
}

// Members are built in the order they are declared, so dir_ has to stand before server_, which is
// given its path, and game_ and pak_ are ready when the constructor's body makes assets of them.
// Nothing is served at first: each test puts the document and the objects it needs into dir_.
class FeedTest : public ::testing::Test {
 protected:
  FeedTest() : server_(dir_.path()) {
    release_ = Release{"linux", "stable", "1.4.0", "Title", "Notes", {}};
    release_.files.push_back(asset_of("voskelin.x86_64", game_));
    release_.files.push_back(asset_of("data/a.pak", pak_));
    release_.files.push_back(asset_of("data/empty", ""));
  }

  // An empty base stands for the test server. The short retries of kQuick keep tests of refused
  // requests down to milliseconds.
  Feed make_feed(std::string base = "") {
    auto feed = Feed::create(base.empty() ? server_.base() : base, key_.public_hex(), kReleaseClient, {}, kQuick);
    if (!feed) ADD_FAILURE() << feed.error().text();
    return std::move(feed.value());
  }
  void serve(const std::string& name, std::string_view bytes) { test::write_file(dir_ / name, bytes); }
  // The name is separate from the content, so a test can serve a document under the name of
  // another platform.
  void serve_release(const Release& release, const std::string& name = "stable-linux.signed") {
    serve(name, test::sign_document(key_, release.write()));
  }
  // An object's name is its digest. The third file is empty and has no object, so only two are
  // written.
  void serve_objects() {
    serve("objects/" + release_.files[0].objects[0].hash.str(), game_);
    serve("objects/" + release_.files[1].objects[0].hash.str(), pak_);
  }

  test::TempDir dir_;
  test::TestKey key_ = test::make_key();
  test::ReleaseServer server_;
  std::string game_ = random_bytes(300'000, 1);
  std::string pak_ = random_bytes(5'000, 2);
  Release release_;
};

// No server is needed: the hosts end in .example, which is reserved and leads nowhere, and the
// accepted cases pass all the same.
TEST_F(FeedTest, CreateChecksBaseAndKey) {
  const std::string good = key_.public_hex();
  struct Case {
    const char* name;
    std::string base;
    std::string key;
    std::string error;  // empty: accepted
    // The base as the feed keeps it, looked at only when the case is accepted. Slashes at its end
    // are gone, so a path can be joined with a single one.
    std::string stored = "";
  };
  // The identity point (small order) encodes as 01 followed by zeros.
  const std::string small_order = "01" + std::string(62, '0');
  const Case cases[] = {
      {"https", "https://releases.example/updates", good, "", "https://releases.example/updates"},
      {"trailing slashes", "https://releases.example/updates///", good, "",
       "https://releases.example/updates"},
      {"http to 127.0.0.1", "http://127.0.0.1:8080/updates/", good, "", "http://127.0.0.1:8080/updates"},
      {"http to [::1]", "http://[::1]:8080/updates", good, "", "http://[::1]:8080/updates"},
      {"http to [::2]", "http://[::2]:8080/updates", good, "Требуется HTTPS"},
      {"http to localhost", "http://localhost:8080/updates", good, "Требуется HTTPS"},
      {"http to another host", "http://example.org/updates", good, "Требуется HTTPS"},
      {"ftp", "ftp://127.0.0.1/updates", good, "Требуется HTTPS"},
      {"file", "file:///updates", good, "Требуется HTTPS"},
      {"not a url", "releases/updates", good, "Bad scheme"},
      {"62 digits", "https://r.example/updates", good.substr(0, 62), "Ошибка ключа"},
      {"66 digits", "https://r.example/updates", good + "00", "Ошибка ключа"},
      {"63 digits", "https://r.example/updates", good.substr(0, 63), "Odd number of digits"},
      {"not hexadecimal", "https://r.example/updates", "zz" + good.substr(2),
       "Invalid character 'z' at position 0"},
      {"small-order key", "https://r.example/updates", small_order,
       "invalid Ed25519 public key: not a valid curve point of prime order"},
  };
  for (const auto& c : cases) {
    auto feed = Feed::create(c.base, c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(feed) << c.name << ": " << feed.error().text();
      EXPECT_EQ(feed->base(), c.stored) << c.name;
    } else {
      ASSERT_FALSE(feed) << c.name;
      EXPECT_EQ(feed.error().text(), c.error) << c.name;
    }
  }
}

TEST_F(FeedTest, FeedOfSettings) {
  Settings settings = built_in();
  settings.release_url = "";
  // No release URL is a valid setting, so the outer result succeeds and the optional inside it is
  // empty. Callers have to check both layers.
  auto none = feed(settings);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  settings.release_url = server_.base() + "/";
  settings.release_key = key_.public_hex();
  auto some = feed(settings);
  ASSERT_TRUE(some) << some.error().text();
  ASSERT_TRUE(some->has_value());
  EXPECT_EQ((*some)->base(), server_.base());

  // The key is still the good one, so the URL alone is the reason for the refusal.
  settings.release_url = "http://localhost/updates";
  EXPECT_EQ(feed(settings).error().text(), "Требуется HTTPS");
  // Every mirror is held to the same rule.
  settings.release_url = server_.base();
  // The first mirror is fine and the second is not. One bad entry refuses the whole feed; it isn't
  // dropped from the list.
  settings.release_mirrors = {"https://mirror.example/updates", "http://mirror.example/updates"};
  EXPECT_EQ(feed(settings).error().text(), "Требуется HTTPS");

  // The text is cut at each semicolon, the pieces are stripped of spaces and tabs, and empty ones
  // are dropped. Here four pieces come out, of which the second is empty and the last only a tab,
  // so two remain.
  EXPECT_EQ(mirrors_of(" https://a.example/u ;; https://b.example/u;\t"),
            (std::vector<std::string>{"https://a.example/u", "https://b.example/u"}));
  EXPECT_EQ(mirrors_of(""), std::vector<std::string>{});
}

TEST_F(FeedTest, LatestReturnsTheCheckedRelease) {
  serve_release(release_);
  // The three slashes must not show up in the path requested, which is checked below.
  auto feed = make_feed(server_.base() + "///");
  auto latest = feed.latest("linux", "stable");
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(*latest, release_);
  auto log = server_.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/updates/stable-linux.signed");
  // The document is replaced under the same name with each release, so caches on the way are told
  // not to answer with an old copy. It is always asked for whole, without a range.
  EXPECT_EQ(log[0].header("Range"), "");
  EXPECT_EQ(log[0].header("Cache-Control"), "no-cache");
  EXPECT_EQ(log[0].header("Pragma"), "no-cache");
  EXPECT_EQ(log[0].header("User-Agent"), "voskelin-launcher/0.1.2 (linux)");
}

TEST_F(FeedTest, LatestRefusesEveryBadAnswer) {
  Release beta = release_;
  beta.channel = "beta";
  const std::string signed_doc = test::sign_document(key_, release_.write());
  // Changes one bit. A signed document is 64 bytes of signature followed by the JSON, so position
  // 3 lies in the signature and position 100 in the JSON.
  auto flip = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
  };
  // S + L: the same signature with a non-canonical S, which strict verification refuses.
  auto non_canonical = [&] {
    static const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    std::string s = signed_doc;
    // S is the second half of the signature, bytes 32 to 63, least significant byte first, so the
    // addition runs upwards from its first byte. For example 0xf0 + 0xed is 0x1dd: 0xdd is stored
    // and 1 carried. No carry is left at the end, since the top bytes add up to 0x21 at most.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      // The cast keeps a byte above 127 from counting as negative where char is signed.
      unsigned sum = static_cast<std::uint8_t>(s[32 + i]) + order[i] + carry;
      s[32 + i] = static_cast<char>(sum & 0xff);
      carry = sum >> 8;
    }
    return s;
  }();
  // R of small order (the identity) with S = 0 satisfies the equation for a lax verifier.
  const std::string small_r = "\x01" + std::string(63, '\0') + release_.write();
  // A correct signature over the same JSON, so only the key is wrong.
  const std::string other_key_doc = test::sign_document(test::make_key(), release_.write());
  const std::string bad_signature = "Неверная подпись обновления";

  struct Case {
    const char* name;
    std::optional<std::string> body;  // nullopt: not published
    std::string error;
    // Set where the text goes on with details from a library, which the test does not pin down.
    bool prefix = false;  // error is the start of the message
    std::optional<Fault> fault = std::nullopt;
  };
  // The cases follow the order of the checks. 64 bytes are a signature with nothing behind it, an
  // empty release, while 65 leave one byte to check and fail on the signature. Broken JSON, a bad
  // version and the wrong channel are signed correctly here, or they would stop at the signature
  // and never reach their own check. The broken JSON is 12 characters long, hence the error at
  // column 13.
  const Case cases[] = {
      {"missing", std::nullopt, "Файл не найден на сервере: HTTP status 404"},
      {"server error", signed_doc, "Ошибка сервера 500: HTTP status 500", false, Fault{.kind = Fault::status, .code = 500}},
      {"empty body", "", "Пустой выпуск"},
      {"64 bytes", signed_doc.substr(0, 64), "Пустой выпуск"},
      {"65 bytes", signed_doc.substr(0, 65), bad_signature + ": signature error", true},
      {"redirect", signed_doc, "HTTP status 302: a redirect, not followed", false,
       Fault{.kind = Fault::redirect}},
      {"encoded", signed_doc, "HTTP content encoding gzip, not asked for", false,
       Fault{.kind = Fault::encoded}},
      {"changed json byte", flip(signed_doc, 100), bad_signature, true},
      {"changed signature byte", flip(signed_doc, 3), bad_signature, true},
      {"non-canonical S", non_canonical, bad_signature, true},
      {"small-order R", small_r, bad_signature, true},
      {"another key", other_key_doc, bad_signature, true},
      {"signed for beta", test::sign_document(key_, beta.write()), "Не тот канал или платформа"},
      {"not json", test::sign_document(key_, "{\"platform\":"), "JSON: parse error at line 1, column 13",
       true},
      {"invalid release",
       test::sign_document(key_, R"({"platform":"linux","channel":"stable","version":"1.2",)"
                                 R"("title":"","notes":"","files":[]})"),
       "Неизвестный формат версии"},
      {"truncated", signed_doc, "Подключение к серверу прервано: transfer closed with", true, Fault{.kind = Fault::truncate}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What the previous case served must go, or "missing" and later cases could find a document
    // that isn't theirs.
    std::filesystem::remove(dir_ / "stable-linux.signed");
    if (c.body) serve("stable-linux.signed", *c.body);
    if (c.fault) {
      server_.fault(*c.fault);
    } else {
      // A fault stays set on the server until it is replaced or cleared.
      server_.clear_fault();
    }
    auto latest = make_feed().latest("linux", "stable");
    ASSERT_FALSE(latest);
    if (c.prefix) {
      EXPECT_TRUE(latest.error().text().starts_with(c.error)) << latest.error().text();
    } else {
      EXPECT_EQ(latest.error().text(), c.error);
    }
  }
}

TEST_F(FeedTest, LatestChecksChannelAndPlatformBeforeAsking) {
  auto feed = make_feed();
  // Names are compared with their case, so "Stable" is unknown. Both refusals come before any
  // connection is made, as the count of requests shows.
  EXPECT_EQ(feed.latest("linux", "Stable").error().text(), "Неизвестный канал");
  EXPECT_EQ(feed.latest("win", "stable").error().text(), "Неизвестная платформа");
  EXPECT_EQ(server_.requests(), 0u);
  // A known platform other than the document's is asked for, and refused by validation.
  serve_release(release_, "stable-windows.signed");
  // The signature is good and the document is for linux. Only comparing it with what was asked for
  // reveals that it was served under the wrong name.
  EXPECT_EQ(feed.latest("windows", "stable").error().text(), "Не тот канал или платформа");
}

TEST_F(FeedTest, LatestTakesDocumentsUpToTheLimitAndRefusesOneByteMoreNamingTheLimit) {
  // The size before padding. The letter n needs no escape in JSON, so each one added to the notes
  // makes the document exactly one byte longer, and c.size - bare of them bring it to c.size.
  const std::size_t bare = test::sign_document(key_, release_.write()).size();
  const std::string too_large = "Ошибка загрузки: the signed release document is larger than 67108864 bytes";
  struct Case {
    const char* name;
    std::size_t size;   // of the signed document served
    std::string error;  // empty: accepted
  } cases[] = {
      {"at the limit", kMaxSignedDocument, ""},
      {"one byte more", kMaxSignedDocument + 1, too_large},
  };
  // Ties the constant to the number written out in the message above: 64 << 20 is 67108864.
  ASSERT_EQ(kMaxSignedDocument, 64u << 20);
  for (const auto& c : cases) {
    Release big = release_;
    big.notes += std::string(c.size - bare, 'n');
    serve_release(big);
    auto latest = make_feed().latest("linux", "stable");
    if (c.error.empty()) {
      ASSERT_TRUE(latest) << c.name << ": " << latest.error().text();
      // Sizes are compared instead of the notes themselves, so a failure doesn't print 64 MiB of
      // text.
      EXPECT_EQ(latest->notes.size(), big.notes.size()) << c.name;
    } else {
      ASSERT_FALSE(latest) << c.name;
      EXPECT_EQ(latest.error().text(), c.error) << c.name;
    }
  }
}

// A document takes as long as the link needs: only a stall ends it.
TEST_F(FeedTest, DocumentsEndOnAStallNotOnTheirDuration) {
  serve_release(release_);
  // A pause of 60 ms in the slow case stays far below the stall limit of one second, while the
  // stalled case has to sit that second out. Small limits keep the test short.
  auto feed = Feed::create(server_.base(), key_.public_hex(), {.timeout = 200ms, .stall_limit = 1s});
  ASSERT_TRUE(feed) << feed.error().text();
  struct Case {
    const char* name;
    Fault fault;
    const char* error;  // the start of the transfer's own text; empty when the document arrives
  } cases[] = {
      {"slow link", {.kind = Fault::throttle, .at = 100, .stall_for = 60ms}, ""},
      {"stall", {.kind = Fault::stall, .at = 100}, "Сервер не отвечает: Operation too slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the fault of the case before, so the stall does not come on top of the slow link.
    server_.fault(c.fault);
    auto latest = feed->latest("linux", "stable");
    if (*c.error == '\0') {
      ASSERT_TRUE(latest) << latest.error().text();
      EXPECT_EQ(*latest, release_);
    } else {
      ASSERT_FALSE(latest);
      EXPECT_TRUE(latest.error().text().starts_with(c.error)) << latest.error().text();
    }
  }
}

TEST_F(FeedTest, FetchWholeObjectsAndRanges) {
  serve_objects();
  auto feed = make_feed();
  const Chunk& object = release_.files[0].objects[0];
  struct Case {
    // Half open: `end` is the first byte not wanted. The header counts its last byte in, so 100 to
    // 200 is sent as bytes=100-199, and the whole object is asked for with no header at all.
    std::uint64_t start, end;
    const char* range;  // the Range header sent
  };
  // Each new connection would come from another client port, so one port for all the cases means
  // one connection was used throughout.
  std::set<int> ports;
  for (const Case& c :
       {Case{0, object.size, ""}, Case{0, 4096, "bytes=0-4095"}, Case{100, 200, "bytes=100-199"},
        Case{1, object.size, "bytes=1-299999"}, Case{object.size - 1, object.size, "bytes=299999-299999"}}) {
    SCOPED_TRACE(c.range);
    server_.reset();
    auto reader = feed.fetch(object, c.start, c.end);
    ASSERT_TRUE(reader) << reader.error().text();
    std::string got(c.end - c.start, '\0');
    ASSERT_TRUE(read_exact(**reader, std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size())));
    EXPECT_TRUE(got == game_.substr(c.start, c.end - c.start));
    // Asking for one byte past the end has to give 0. That shows nothing follows the range, and
    // reads the answer to its end, which keeping the connection depends on.
    std::uint8_t more;
    EXPECT_EQ((*reader)->read({&more, 1}).value(), 0u);
    auto log = server_.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].path, "/updates/objects/" + object.hash.str());
    EXPECT_EQ(log[0].header("Range"), c.range);
    // Objects never change: a cache may keep them.
    EXPECT_EQ(log[0].header("Cache-Control"), "");
    EXPECT_EQ(log[0].header("Pragma"), "");
    EXPECT_EQ(log[0].header("User-Agent"), "voskelin-launcher/0.1.2 (linux)");
    ports.insert(log[0].client_port);
  }
  EXPECT_EQ(ports.size(), 1u) << "ranges read to their end keep the connection";
}

TEST_F(FeedTest, FetchRefusesAnswersThatDoNotMatchTheRequest) {
  serve_objects();
  auto feed = make_feed();
  const Chunk& object = release_.files[0].objects[0];
  // A well-formed digest under which nothing is served.
  const Chunk missing{10, std::string(64, 'a')};
  struct Case {
    const char* name;
    Fault fault;
    bool whole;
    std::string error;
  };
  const std::string no_resume = "Сервер не поддерживает докачку";
  // A range is accepted only if Content-Range repeats exactly what was asked for: bytes 100-199 of
  // 300000. A total that is one off, a last byte that is one short and even a second space are
  // each refused as a server that can't resume. A 206 is wrong when the whole object was asked
  // for.
  const Case cases[] = {
      {"whole answered with 206", {.kind = Fault::partial_whole}, true, "Ошибка загрузки: HTTP status 206"},
      {"no Content-Range", {.kind = Fault::no_content_range}, false, no_resume},
      {"total of *", {.kind = Fault::wrong_content_range}, false, no_resume},
      {"other total",
       {.kind = Fault::wrong_content_range, .content_range = "bytes 100-199/300001"},
       false,
       no_resume},
      {"other range",
       {.kind = Fault::wrong_content_range, .content_range = "bytes 100-198/300000"},
       false,
       no_resume},
      {"padded",
       {.kind = Fault::wrong_content_range, .content_range = "bytes  100-199/300000"},
       false,
       no_resume},
      {"redirect for whole", {.kind = Fault::redirect}, true, "HTTP status 302: a redirect, not followed"},
      {"redirect for range", {.kind = Fault::redirect}, false, "HTTP status 302: a redirect, not followed"},
      {"encoded", {.kind = Fault::encoded}, true, "HTTP content encoding gzip, not asked for"},
      {"status 503", {.kind = Fault::status, .code = 503}, false, "Ошибка сервера 503: HTTP status 503"},
      {"status 416", {.kind = Fault::status, .code = 416}, true, "Сервер отклонил запрос: HTTP status 416"},
  };
  for (const auto& c : cases) {
    server_.fault(c.fault);
    auto reader = c.whole ? feed.fetch(object, 0, object.size) : feed.fetch(object, 100, 200);
    ASSERT_FALSE(reader) << c.name;
    EXPECT_EQ(reader.error().text(), c.error) << c.name;
  }
  // A whole answer of another size than the object's is no copy of it.
  Chunk longer = object;
  // The server will send the object's 300000 bytes while the feed now expects 300001. The range
  // 100 to 200 lies inside both, so only the total size can give the mismatch away.
  longer.size += 1;
  server_.fault({.kind = Fault::ignore_range});
  EXPECT_EQ(feed.fetch(longer, 100, 200).error().text(), no_resume);
  server_.clear_fault();
  // With the fault cleared, the 404 is the server's real answer for an object it doesn't have.
  EXPECT_EQ(feed.fetch(missing, 0, 10).error().text(), "Файл не найден на сервере: HTTP status 404");
  // An empty range and one that ends past the object are refused as requests; no answer could
  // satisfy them.
  EXPECT_FALSE(feed.fetch(object, 5, 5));
  EXPECT_FALSE(feed.fetch(object, 0, object.size + 1));
}

TEST_F(FeedTest, ObjectDownloadsEndOnAStallNotOnTheirDuration) {
  serve_objects();
  auto feed = Feed::create(server_.base(), key_.public_hex(), {.timeout = 200ms, .stall_limit = 1s});
  ASSERT_TRUE(feed) << feed.error().text();
  const Chunk& object = release_.files[0].objects[0];
  struct Case {
    const char* name;
    Fault fault;
    std::uint64_t start;
    // The stall comes after 100000 bytes, so it appears while the body is read. The fetch itself
    // has to succeed in all three cases.
    const char* error;  // part of the transfer's own text; empty when the object arrives whole
  } cases[] = {
      {"slow link, whole", {.kind = Fault::throttle, .at = 30'000, .stall_for = 60ms}, 0, ""},
      {"slow link, range", {.kind = Fault::throttle, .at = 30'000, .stall_for = 60ms}, 1, ""},
      {"stall", {.kind = Fault::stall, .at = 100'000}, 0, "Сервер не отвечает: Operation too slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.fault(c.fault);
    auto reader = feed->fetch(object, c.start, object.size);
    ASSERT_TRUE(reader) << reader.error().text();
    std::string got(object.size - c.start, '\0');
    auto read = read_exact(**reader, std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size()));
    if (*c.error == '\0') {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_TRUE(got == game_.substr(c.start));
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().text().starts_with(c.error)) << read.error().text();
    }
  }
}

TEST_F(FeedTest, FetchedBodyEndsEarlyOnATruncatedAnswer) {
  serve_objects();
  auto feed = make_feed();
  const Chunk& object = release_.files[0].objects[0];
  // The answer starts properly and breaks off after 1000 of the 4096 bytes, so fetch returns a
  // reader and the error comes from reading. A body that ends too soon must not pass for a
  // complete one.
  server_.fault({.kind = Fault::truncate, .at = 1000});
  auto reader = feed.fetch(object, 0, 4096);
  ASSERT_TRUE(reader) << reader.error().text();
  std::string got(4096, '\0');
  auto read = read_exact(**reader, std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size()));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().text().starts_with("Подключение к серверу прервано: transfer closed with")) << read.error().text();
}

// A server that answers a range with the whole object: the range is taken out of it, what lies
// before it is counted as wasted, and from then on whole objects are asked for.
TEST_F(FeedTest, AWholeAnswerToARangeIsReadPastTheStartAndWholeObjectsAreAskedForThen) {
  serve_objects();
  auto feed = make_feed();
  const Chunk& object = release_.files[0].objects[0];
  server_.fault({.kind = Fault::ignore_range});
  struct Case {
    std::uint64_t start, end;
    const char* range;  // the Range header sent
  } cases[] = {
      {100, 200, "bytes=100-199"}, {0, 4096, ""}, {299'999, 300'000, ""}, {1, 300'000, ""}, {0, 300'000, ""},
  };
  // The feed starts out believing that ranges work, and the first whole answer changes that for
  // good. Only the first case therefore sends a Range header, and the four after it none.
  EXPECT_FALSE(feed.whole_objects());
  std::uint64_t wasted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    // Empties the log but keeps the fault, which is set once for all the cases.
    server_.reset();
    auto reader = feed.fetch(object, c.start, c.end);
    ASSERT_TRUE(reader) << reader.error().text();
    EXPECT_TRUE(read_all(**reader, c.end - c.start) == game_.substr(c.start, c.end - c.start));
    std::uint8_t more;
    EXPECT_EQ((*reader)->read({&more, 1}).value(), 0u);
    // The arrow reaches the pointer inside the result, so this destroys the reader and ends its
    // use of the connection before the next fetch.
    reader->reset();
    // Only the bytes in front of the range count, not those behind it. The total runs 100, 100,
    // 300099, 300100, 300100.
    wasted += c.start;
    EXPECT_EQ(feed.wasted(), wasted);
    EXPECT_TRUE(feed.whole_objects());
    auto log = server_.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("Range"), c.range);
  }
  auto reader = feed.fetch(object, 0, 1000);
  ASSERT_TRUE(reader);
  // 999 of the reader's 1000 bytes are thrown away and counted as wasted. One is left, so
  // discarding two more fails.
  EXPECT_TRUE(feed.discard(**reader, 999));
  EXPECT_EQ(feed.wasted(), wasted + 999);
  EXPECT_EQ(feed.discard(**reader, 2).error().text(), "Сервер не поддерживает докачку");
}

TEST_F(FeedTest, RefusalsAreWaitedOutAFewTimesAndAskedAgain) {
  serve_objects();
  serve_release(release_);
  auto feed = make_feed();
  const Chunk& object = release_.files[0].objects[0];
  struct Case {
    const char* name;
    int code;
    std::string retry_after;
    // SIZE_MAX refusals never run out within a test, so the feed has to give up by itself.
    std::size_t times;  // refusals in a row
    std::string error;  // empty: the answer comes
  } cases[] = {
      {"503, Retry-After 0", 503, "0", 3, ""},
      {"429, Retry-After 0", 429, "0", 2, ""},
      {"503, a date passed", 503, "Thu, 01 Jan 1970 00:00:00 GMT", 3, ""},
      {"503 without Retry-After", 503, "", 3, ""},
      {"429 without Retry-After", 429, "", 1, ""},
      {"503 past the retries", 503, "0", SIZE_MAX, "Ошибка сервера 503: HTTP status 503"},
      {"429 past the retries", 429, "", SIZE_MAX, "Сервер отклонил запрос: HTTP status 429"},
  };
  for (const auto& c : cases) {
    // Documents and objects are requested by different calls, and both have to wait refusals out
    // in the same way.
    for (bool document : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (document ? ", document" : ", range"));
      server_.reset();
      server_.fault({.kind = Fault::status, .code = c.code, .retry_after = c.retry_after, .times = c.times});
      std::string error;
      if (document) {
        auto latest = feed.latest("linux", "stable");
        if (!latest) error = latest.error().text();
      } else {
        auto reader = feed.fetch(object, 10, 20);
        if (reader) {
          EXPECT_EQ(read_all(**reader, 10), game_.substr(10, 10));
        } else {
          error = reader.error().text();
        }
      }
      EXPECT_EQ(error, c.error);
      // The first request and three retries make four at most. Three refusals are followed by the
      // answer, 3 + 1 = 4 requests; one refusal makes 2; endless ones end after 4 with no answer
      // to add.
      EXPECT_EQ(server_.requests(), std::min<std::size_t>(c.times, kQuick.attempts + 1) + (c.error.empty() ? 1 : 0));
    }
  }
}

TEST_F(FeedTest, APauseEndsTheWaitForARefusedRequestAtOnce) {
  serve_objects();
  Stop paused("На паузе");
  http::Options limits = kReleaseClient;
  // The feed's options hold a pointer to this flag. It is declared before the feed and so outlives
  // it.
  limits.stop = &paused;
  // Without the pause the wait would last an hour.
  auto feed = Feed::create(server_.base(), key_.public_hex(), limits, {},
                           {.attempts = 3, .base = std::chrono::hours(1), .most = std::chrono::hours(1)});
  ASSERT_TRUE(feed);
  const Chunk& object = release_.files[0].objects[0];
  // The hour comes once from the server's Retry-After and once, with no such header, from the
  // feed's own retry settings. The pause has to end both waits.
  for (std::string retry_after : {"3600", ""}) {
    SCOPED_TRACE(retry_after);
    paused.store(false);
    server_.reset();
    server_.fault({.kind = Fault::status, .code = 503, .retry_after = retry_after});
    // A result needs something in it before the thread assigns the real one. If the thread never
    // did, this text would show up in the failure.
    Result<std::unique_ptr<Reader>> reader = fail("not run");
    std::thread fetching([&] { reader = feed->fetch(object, 0, 100); });
    // The pause must come after the request has reached the server. Set earlier, it could stop the
    // fetch before anything was sent, and the wait would not be tested.
    wait_for_requests(server_, 1);
    paused.store(true);
    // The thread writes to `reader`, so nothing may look at it before the join.
    fetching.join();
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().text(), "На паузе");
    EXPECT_EQ(reader.error().kind(), Error::Kind::paused);
    // Still the one request: the pause ended the wait and did not hurry the retry along.
    EXPECT_EQ(server_.requests(), 1u);
  }
}

// A second release server with the same release.
class MirrorTest : public FeedTest {
 protected:
  // The base class is complete by now, so its key, release and folder can be used. The files are
  // served first and then copied, which gives the mirror the same signed document and the same
  // objects.
  MirrorTest() : mirror_(mirror_dir_.path()) {
    serve_release(release_);
    serve_objects();
    std::filesystem::copy(dir_.path(), mirror_dir_.path(), std::filesystem::copy_options::recursive);
  }
  // Hides the make_feed of FeedTest. `first` may be a server that is down, and the mirror always
  // comes second.
  Feed make_feed(const std::string& first, const http::Options& limits = kReleaseClient) {
    auto feed = Feed::create(first, key_.public_hex(), limits, {mirror_.base()}, kQuick);
    if (!feed) ADD_FAILURE() << feed.error().text();
    return std::move(feed.value());
  }
  // Counts object requests apart from those for the document, which a server may have been asked
  // for before.
  std::size_t object_requests(const test::ReleaseServer& server) {
    std::size_t out = 0;
    for (const auto& seen : server.log()) out += seen.path.find("/objects/") != std::string::npos ? 1 : 0;
    return out;
  }
  // A port nobody listens on, so connecting fails at once instead of running into a time limit.
  std::string down() { return "http://127.0.0.1:" + std::to_string(test::free_port()) + "/updates"; }

  test::TempDir mirror_dir_;
  test::ReleaseServer mirror_;
};

// A server counts as failed as soon as it gives no valid document, even if it answered properly,
// as with the wrong signature. The objects fetched afterwards show the new order, because the
// first server could have delivered them in most cases but isn't asked.
TEST_F(MirrorTest, TheDocumentComesFromTheFirstServerWithAValidOneAndAFailedOneGoesLast) {
  const std::string other_key = test::sign_document(test::make_key(), release_.write());
  struct Case {
    const char* name;
    std::optional<std::string> document;  // what the first serves; nullopt: nothing
    std::optional<Fault> fault;
    bool is_down = false;
  } cases[] = {
      {"down", std::nullopt, std::nullopt, true},
      {"wrongly signed", other_key, std::nullopt},
      {"without the document", std::nullopt, std::nullopt},
      {"failing", std::nullopt, Fault{.kind = Fault::status, .code = 500}},
      {"refusing past its retries", std::nullopt, Fault{.kind = Fault::status, .code = 503, .retry_after = "0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "stable-linux.signed");
    if (c.document) serve("stable-linux.signed", *c.document);
    if (c.fault) {
      server_.fault(*c.fault);
    } else {
      server_.clear_fault();
    }
    // Clears the counts and the log only; the fault set just above stays in force.
    server_.reset();
    mirror_.reset();
    auto feed = make_feed(c.is_down ? down() : server_.base());
    auto latest = feed.latest("linux", "stable");
    ASSERT_TRUE(latest) << latest.error().text();
    EXPECT_EQ(*latest, release_);
    EXPECT_EQ(mirror_.requests(), 1u);
    // The objects come from the mirror first now.
    const Chunk& object = release_.files[1].objects[0];
    auto reader = feed.fetch(object, 0, object.size);
    ASSERT_TRUE(reader) << reader.error().text();
    EXPECT_TRUE(read_all(**reader, object.size) == pak_);
    // The first server still stands in the list but now comes last, so it sees no object request
    // as long as the mirror delivers.
    EXPECT_EQ(object_requests(server_), 0u);
    EXPECT_EQ(object_requests(mirror_), 1u);
  }
}

TEST_F(MirrorTest, WithoutAValidDocumentAnywhereTheErrorIsTheFirstServers) {
  const std::string other_key = test::sign_document(test::make_key(), release_.write());
  serve("stable-linux.signed", other_key);
  std::filesystem::remove(mirror_dir_ / "stable-linux.signed");
  auto feed = make_feed(server_.base());
  auto latest = feed.latest("linux", "stable");
  ASSERT_FALSE(latest);
  EXPECT_TRUE(latest.error().text().starts_with("Неверная подпись обновления: ")) << latest.error().text();
  // The mirror was asked too, although the error reported is that of the first server.
  EXPECT_EQ(mirror_.requests(), 1u);

  // The other way round: the first has none, the mirror a wrongly signed one.
  test::write_file(mirror_dir_ / "stable-linux.signed", other_key);
  std::filesystem::remove(dir_ / "stable-linux.signed");
  EXPECT_EQ(make_feed(server_.base()).latest("linux", "stable").error().text(),
            "Файл не найден на сервере: HTTP status 404");
}

TEST_F(MirrorTest, AnObjectRequestThatFailsGoesOnAtTheNextServerFromWhereItStopped) {
  const Chunk& object = release_.files[0].objects[0];
  struct Case {
    const char* name;
    // Status faults strike before any of the object has arrived, while a stall or a cut comes in
    // the middle of its body. The checks below tell the two kinds apart.
    std::optional<Fault> fault;  // of the first server
    bool is_down = false;
    std::optional<Fault> mirror_fault = std::nullopt;
    std::string error = "";  // empty: the object comes from the mirror
  } cases[] = {
      {"down", std::nullopt, true},
      {"failing", Fault{.kind = Fault::status, .code = 502}},
      {"stalling in the middle", Fault{.kind = Fault::stall, .at = 100'000}},
      {"cut off in the middle", Fault{.kind = Fault::truncate, .at = 100'000}},
      {"without the object", Fault{.kind = Fault::status, .code = 404}},
      {"without the object anywhere", Fault{.kind = Fault::status, .code = 404}, false,
       Fault{.kind = Fault::status, .code = 404}, "Файл не найден на сервере: HTTP status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server wants a Fault in any case. Where the case has none, this one applies to paths
    // containing "nothing", which no request here does, so it has no effect.
    server_.fault(*c.fault.or_else([] { return std::optional(Fault{.path_contains = "nothing"}); }));
    mirror_.reset();
    if (c.mirror_fault) mirror_.fault(*c.mirror_fault);
    // A short stall limit for the stall.
    http::Options limits = kReleaseClient;
    // The stalled server has to be given up before the mirror is asked, so this limit decides how
    // long that case takes.
    limits.stall_limit = 1s;
    auto feed = make_feed(c.is_down ? down() : server_.base(), limits);
    auto reader = feed.fetch(object, 0, object.size);
    if (!c.error.empty()) {
      ASSERT_FALSE(reader);
      EXPECT_EQ(reader.error().text(), c.error);
      // A missing object is no reason to wait and ask again: each server is asked once, and the
      // first one's error is returned.
      EXPECT_EQ(mirror_.requests(), 1u);
      mirror_.clear_fault();
      server_.clear_fault();
      // Leaves before the checks of a delivered object, so the faults have to be cleared on this
      // path too.
      continue;
    }
    ASSERT_TRUE(reader) << reader.error().text();
    // For a stall or a cut the change of server happens during this read. The caller sees one
    // unbroken body and no error.
    EXPECT_TRUE(read_all(**reader, object.size) == game_);
    auto log = mirror_.log();
    ASSERT_EQ(log.size(), 1u);
    if (c.fault && c.fault->kind != Fault::status) {
      // The mirror is asked for what had not arrived.
      EXPECT_TRUE(log[0].header("Range").starts_with("bytes=")) << log[0].header("Range");
      // The mirror's range reaches to the last byte, 299999, but its start is left open, since it
      // depends on how much had arrived before the failure. It only must not be 0, which would
      // mean starting over.
      EXPECT_TRUE(log[0].header("Range").ends_with("-299999")) << log[0].header("Range");
      EXPECT_NE(log[0].header("Range"), "bytes=0-299999");
    } else {
      // Nothing had arrived yet, so the mirror is asked for the whole object, without a range.
      EXPECT_EQ(log[0].header("Range"), "");
    }
    // The server that failed is asked last from now on.
    const std::size_t asked = server_.requests();
    // A new fetch from byte 0 goes straight to the mirror. That is its second request, and the
    // count of the first server does not move.
    reader = feed.fetch(object, 0, 100);
    ASSERT_TRUE(reader) << reader.error().text();
    EXPECT_EQ(read_all(**reader, 100), game_.substr(0, 100));
    EXPECT_EQ(server_.requests(), asked);
    EXPECT_EQ(mirror_.requests(), 2u);
    server_.clear_fault();
  }
}

TEST_F(FeedTest, VerifyChecksEveryNamedFile) {
  auto install = [&](const std::filesystem::path& folder) {
    test::write_file(folder / "voskelin.x86_64", game_);
    test::write_file(folder / "data/a.pak", pak_);
    test::write_file(folder / "data/empty", "");
    // The release doesn't name this file. It lies there in every case, the intact one included, so
    // verify must not object to files it doesn't know.
    test::write_file(folder / "data/unlisted", "ignored");
  };
  struct Case {
    const char* name;
    // Gets the installed folder and a copy of the release, and may damage either one.
    std::function<void(const std::filesystem::path&, Release&)> damage;
    std::string error;  // FOLDER stands for the installed folder
  };
  const Case cases[] = {
      {"intact", [](auto&, auto&) {}, ""},
      {"one changed byte", [&](auto& f, auto&) { test::write_file(f / "data/a.pak", "X" + pak_.substr(1)); },
       "Повреждён файл data/a.pak"},
      {"one more byte", [&](auto& f, auto&) { test::write_file(f / "data/a.pak", pak_ + "x"); },
       "Повреждён файл data/a.pak"},
      {"cut short", [&](auto& f, auto&) { test::write_file(f / "voskelin.x86_64", game_.substr(1)); },
       "Повреждён файл voskelin.x86_64"},
      {"missing", [](auto& f, auto&) { std::filesystem::remove(f / "data/a.pak"); },
       "Нет файла data/a.pak: open FOLDER/data/a.pak: No such file or directory"},
      {"capital hash",
       [](auto&, Release& r) {
         // The same digest in capital letters. The file is good, yet it counts as damaged, because
         // digests are compared in their lowercase form.
         std::string text = r.files[1].hash.str();
         for (auto& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         r.files[1].hash = text;
       },
       "Повреждён файл data/a.pak"},
      {"empty file grew", [](auto& f, auto&) { test::write_file(f / "data/empty", "x"); },
       "Повреждён файл data/empty"},
      {"control characters in a missing path", [](auto&, Release& r) { r.files[2].path = "data/\x1b[2J\x9b"; },
       "Нет файла data/\\u{1b}[2J\\x9b: open FOLDER/data/\\u{1b}[2J\\x9b: No such file or directory"},
  };
  for (const auto& c : cases) {
    test::TempDir folder;
    install(folder.path());
    // A fresh copy for each case, so that a changed hash or path doesn't carry over to the next.
    Release release = release_;
    c.damage(folder.path(), release);
    auto verified = verify(folder.path(), release);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error().text();
    } else {
      ASSERT_FALSE(verified) << c.name;
      // The temporary folder differs on each run, so its path is put in for FOLDER just before
      // comparing. Control characters from a release's path must appear escaped in the message, or
      // they could drive the terminal that prints it.
      EXPECT_EQ(verified.error().text(), test::with_path(c.error, "FOLDER", folder.path())) << c.name;
    }
  }
}

// The SHA-256 values of the empty text and of "abc", both well known. They tie the digest to the
// standard, which comparing it with its own output elsewhere in these tests would not do.
TEST(Digest, LowercaseHexadecimal) {
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string d = digest("abc");
  EXPECT_EQ(d, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vk
