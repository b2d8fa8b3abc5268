// The launcher's own update against a real local release host: fetching the two files, the
// check, the download into the bundle, and the reading of a stored bundle.
#include "self_update/update.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/digest.h"
#include "self_update/archive.h"
#include "self_update/download.h"
#include "tests/support/launcher_release.h"
#include "tests/support/ports.h"
#include "tests/support/release_server.h"
#include "tests/support/temp_dir.h"

namespace vk::self_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Fault;

// The running launcher as the tests pretend it to be: the platform is fixed, so the archive looked
// for is the linux one on whatever machine runs them, and 0.1.2 is below the 0.2.0 that most of
// them offer.
Settings own(std::string version = "0.1.2") {
  Settings s = built_in();
  s.platform = "linux";
  s.version = std::move(version);
  return s;
}

// A release host whose "/download/" is the folder `host`; the feed's base URL has a path of
// its own, which the launcher files do not use.
class LauncherUpdate : public ::testing::Test {
 protected:
  // A failed create is only recorded by EXPECT, because gtest's ASSERT cannot be used in a
  // function that returns a value. The URL is read from server_, so this must not be called once a
  // test has ended the server.
  Feed feed() const {
    auto made = Feed::create(server_->url() + "/updates/", key_.public_hex());
    EXPECT_TRUE(made) << made.error().text();
    return std::move(made.value());
  }
  // Publishing again replaces the earlier offer, which the loops over cases count on.
  void offer(const test::LauncherRelease& release) { test::publish_launcher(host_, release); }
  test::LauncherRelease release(std::string_view version, std::string_view script = "exit 0\n") const {
    return test::script_release(key_, version, script);
  }
  // The request paths in the order they came, since the start or the last server_->reset().
  // Comparing the whole list also proves what was not fetched.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& seen : server_->log()) out.push_back(seen.path);
    return out;
  }

  // The order of these members matters: host_ and folder_ are built from dir_, and server_ from
  // host_. Nothing creates folder_ here, so a test can tell by its existence whether an update
  // touched the disk.
  test::TempDir dir_;
  fs::path host_ = dir_ / "host";
  fs::path folder_ = dir_ / "data" / "launcher";
  test::TestKey key_ = test::make_key();
  // Held by pointer so that a test can end the server early: server_.reset() destroys it, while
  // server_->reset() clears its log and leaves it running.
  std::unique_ptr<test::ReleaseServer> server_ = std::make_unique<test::ReleaseServer>(host_, "/download");
};

// The cap is inclusive: kMaxSigned bytes pass and one more fails. An empty file is a good download
// at this level, since judging the content is left to the caller. The feed's "/updates/" must not
// show up in the requested path.
TEST_F(LauncherUpdate, DownloadIsCappedAndComesFromTheHostsRoot) {
  struct Case {
    const char* name;
    std::size_t size;
    std::string error;
  };
  const Case cases[] = {
      {"exactly the cap", kMaxSigned, ""},
      {"one byte more", kMaxSigned + 1, "Слишком большой файл обновления"},
      {"empty", 0, ""},
  };
  for (const auto& c : cases) {
    test::write_file(host_ / "launcher.signed", std::string(c.size, 's'));
    auto body = download_launcher_file(feed(), "launcher.signed", kMaxSigned, 12s);
    if (c.error.empty()) {
      ASSERT_TRUE(body) << c.name << ": " << body.error().text();
      EXPECT_EQ(body->size(), c.size) << c.name;
    } else {
      ASSERT_FALSE(body) << c.name;
      EXPECT_EQ(body.error().text(), c.error) << c.name;
    }
    // The last entry is the request just made, so the path and headers are checked for the refused
    // size too.
    const auto seen = server_->log().back();
    EXPECT_EQ(seen.path, "/download/launcher.signed") << c.name;
    EXPECT_EQ(seen.header("Cache-Control"), "no-cache") << c.name;
    EXPECT_EQ(seen.header("Pragma"), "no-cache") << c.name;
    EXPECT_EQ(seen.header("User-Agent"), "voskelin-launcher/0.1.2 (linux)") << c.name;
  }
  // No archive was put on the host, so the server answers 404. The error joins the launcher's own
  // words with the HTTP status.
  auto missing = download_launcher_file(feed(), "voskelin-launcher-linux.zip", kMaxArchive, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Файл не найден на сервере: HTTP status 404");
}

// The archive takes as long as the link needs: only a stall ends its download.
TEST_F(LauncherUpdate, TheArchiveEndsOnAStallNotOnItsDuration) {
  // The timeout is set well below the stall limit, so a transfer judged by its duration would give
  // up at 200 ms, before the 1 s stall limit could be what ends it.
  auto feed = Feed::create(server_->url() + "/updates", key_.public_hex(), {.timeout = 200ms, .stall_limit = 1s});
  ASSERT_TRUE(feed) << feed.error().text();
  // Past its exit, text that does not compress: an archive of about 10 kB.
  std::string noise;
  // A 32-bit generator that wraps around, started at 1, so the bytes are the same on each run. The
  // top four bits pick a hex digit: the first x is 1664525 + 1013904223 = 1015568748, and shifted
  // right by 28 that is 3, so '3'. At four bits of information a digit, 20,000 digits pack to
  // about 10 kB.
  for (std::uint32_t x = 1; noise.size() < 20'000;) noise += "0123456789abcdef"[(x = x * 1664525 + 1013904223) >> 28];
  offer(release("0.2.0", "exit 0\n" + noise));
  struct Case {
    const char* name;
    Fault fault;
    const char* error;  // the start of the transfer's own text; empty when the bundle is stored
  } cases[] = {
      {"slow link", {.kind = Fault::throttle, .at = 1000, .stall_for = 60ms, .path_contains = ".zip"}, ""},
      {"stall", {.kind = Fault::stall, .at = 1000, .path_contains = ".zip"}, "Сервер не отвечает: Operation too slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bundle stored by the case before would be reported as ready without any download. In the
    // first round there is nothing to remove, which fs::remove does not treat as an error.
    fs::remove(folder_ / "launcher.bundle");
    server_->fault(c.fault);
    auto offered = launcher_update(*feed, folder_, true, own());
    if (*c.error == '\0') {
      ASSERT_TRUE(offered) << offered.error().text();
      EXPECT_TRUE(offered->ready);
      // Reads the file back and verifies it, so `ready` is not taken on its word.
      EXPECT_TRUE(cached(folder_, key_.public_key, "linux"));
    } else {
      ASSERT_FALSE(offered);
      // Only the start is compared, because libcurl's message goes on with the rate and the
      // seconds of its limit.
      EXPECT_TRUE(offered.error().text().starts_with(c.error)) << offered.error().text();
      EXPECT_FALSE(fs::exists(folder_ / "launcher.bundle"));
    }
  }
}

TEST_F(LauncherUpdate, AnOfferNotNewerThanTheOwnVersionTouchesNothing) {
  for (const char* version : {"0.1.2", "0.1.2.0", "0.1.1", "0.0.9"}) {
    offer(release(version));
    for (bool download : {false, true}) {
      auto offered = launcher_update(feed(), folder_, download, own());
      ASSERT_TRUE(offered) << version << ": " << offered.error().text();
      EXPECT_EQ(offered->version, "0.1.2") << version;
      EXPECT_FALSE(offered->ready) << version;
      // Checked with `download` true as well: the versions must be compared before the lock is
      // taken, since the lock file would create the folder.
      EXPECT_FALSE(fs::exists(folder_)) << version << ": neither the lock nor the bundle";
    }
  }
  // Four versions times two modes make eight requests, all for the manifest and none for the
  // archive.
  EXPECT_EQ(paths(), std::vector<std::string>(8, "/download/launcher.signed"));
}

// A bundle path that is not a regular file must neither block the launcher nor stop an update: the
// check reports the offer as not stored, and the update puts a real file in its place.
TEST_F(LauncherUpdate, ANamedPipeAsTheBundleCountsAsNone) {
  auto next = release("0.2.0");
  offer(next);
  fs::create_directories(folder_);
  ASSERT_EQ(::mkfifo((folder_ / "launcher.bundle").c_str(), 0600), 0);
  // Opened for reading, the pipe would wait for a writer that never comes.
  auto checked = launcher_update(feed(), folder_, false, own());
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_EQ(checked->version, "0.2.0");
  EXPECT_FALSE(checked->ready);
  auto updated = launcher_update(feed(), folder_, true, own());
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_TRUE(updated->ready);
  // This read would itself hang if the pipe were still there.
  EXPECT_EQ(test::read_file(folder_ / "launcher.bundle"), bundle(next.signed_manifest, next.archive));
}

// Follows one offer through its three states: reported by a check, stored by an update, then
// answered from the stored bundle.
TEST_F(LauncherUpdate, CheckReportsTheOfferAndUpdateStoresIt) {
  auto next = release("0.2.0");
  offer(next);
  // Left by a process that ended in the middle: a trial is removed, a running copy is not.
  test::write_file(folder_ / ".trial-a1B2c3" / "voskelin-launcher", "x");
  test::write_file(folder_ / ".run-a1B2c3" / "voskelin-launcher", "x");
  auto checked = launcher_update(feed(), folder_, false, own());
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_EQ(checked->version, "0.2.0");
  EXPECT_FALSE(checked->ready);
  // A check asks for the signed manifest alone; the version in it is enough for the answer.
  EXPECT_EQ(paths(), std::vector<std::string>{"/download/launcher.signed"});
  EXPECT_FALSE(fs::exists(folder_ / "launcher.bundle"));

  auto updated = launcher_update(feed(), folder_, true, own());
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->version, "0.2.0");
  EXPECT_TRUE(updated->ready);
  EXPECT_EQ(test::read_file(folder_ / "launcher.bundle"), bundle(next.signed_manifest, next.archive));
  // update.lock stays after the update. Its presence does not mean that an update is running, as
  // the calls below succeed with it there.
  EXPECT_EQ(test::entries(folder_), (std::vector<std::string>{".run-a1B2c3", "launcher.bundle", "update.lock"}));

  // Stored: both answer ready without fetching the archive again.
  server_->reset();
  // The manifest is still fetched each time, because only the host can tell whether something
  // newer is out; hence two requests and no archive.
  for (bool download : {false, true}) {
    auto again = launcher_update(feed(), folder_, download, own());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->version, "0.2.0");
    EXPECT_TRUE(again->ready);
  }
  EXPECT_EQ(paths(), std::vector<std::string>(2, "/download/launcher.signed"));
}

// The higher version of the stored bundle and the offer is the one reported, and `ready` tells
// whether that version is on disk. A bundle that fails its checks counts as none.
TEST_F(LauncherUpdate, StoredBundleAgainstTheOffer) {
  struct Case {
    const char* name;
    std::string stored;  // the bundle file's bytes; empty: none
    const char* offered;
    bool download;
    const char* version;
    bool ready;
  };
  auto stored = [&](const char* version) {
    auto r = release(version);
    return bundle(r.signed_manifest, r.archive);
  };
  // The damaged cases are made from 0.3.0 and meet an offer of 0.3.0, so a check that trusted the
  // damaged file would wrongly answer ready.
  std::string whole = stored("0.3.0");
  const Case cases[] = {
      {"newer than the offer: the server went back", stored("0.3.0"), "0.2.0", false, "0.3.0", true},
      {"the same version", stored("0.2.0"), "0.2.0.0", false, "0.2.0", true},
      {"older than the offer, check", stored("0.2.0"), "0.3.0", false, "0.3.0", false},
      {"older than the offer, update", stored("0.2.0"), "0.3.0", true, "0.3.0", true},
      {"cut in its header", whole.substr(0, 3), "0.3.0", false, "0.3.0", false},
      {"cut in its manifest", whole.substr(0, 40), "0.3.0", true, "0.3.0", true},
      {"archive damaged", whole.substr(0, whole.size() - 1) + "x", "0.3.0", false, "0.3.0", false},
  };
  for (const auto& c : cases) {
    auto next = release(c.offered);
    offer(next);
    fs::remove_all(folder_);
    if (!c.stored.empty()) test::write_file(folder_ / "launcher.bundle", c.stored);
    auto offered = launcher_update(feed(), folder_, c.download, own());
    ASSERT_TRUE(offered) << c.name << ": " << offered.error().text();
    EXPECT_EQ(offered->version, c.version) << c.name;
    EXPECT_EQ(offered->ready, c.ready) << c.name;
    // A check leaves the file byte for byte as it was, even a damaged one; an update replaces it
    // with the offer.
    std::string expected = c.download ? bundle(next.signed_manifest, next.archive) : c.stored;
    EXPECT_EQ(test::read_file(folder_ / "launcher.bundle"), expected) << c.name;
  }
}

TEST_F(LauncherUpdate, NothingIsStoredFromABadOffer) {
  auto good = release("0.2.0");
  // The same version with another script: its archive differs from the one whose digest the good
  // manifest signs.
  auto other = release("0.2.0", "exit 1\n");
  // The program lies under bin/ instead of at the top of the archive, so this one fails only after
  // the signature and the digest have been accepted.
  auto in_folder = test::launcher_release(key_, "0.2.0", *pack({{"bin/voskelin-launcher", "x"}}));
  test::TestKey stranger = test::make_key();
  struct Case {
    const char* name;
    test::LauncherRelease offered;
    std::optional<Fault> fault;
    std::string error;
  };
  // The cases fail at different stages: the manifest's signature, the transfer, the digest, the
  // unpacking. None of them may leave a bundle behind.
  const Case cases[] = {
      {"archive of another manifest", {good.signed_manifest, other.archive}, {}, "Не совпала контрольная сумма лаунчера"},
      {"archive that does not unpack", in_folder, {}, "No such file"},
      {"archive cut short", good, Fault{.kind = Fault::truncate, .path_contains = ".zip"}, ""},
      {"manifest of another key", test::script_release(stranger, "0.2.0", "exit 0\n"), {},
       "Неверная подпись лаунчера: signature error: verification equation was not satisfied"},
      {"server error", good, Fault{.kind = Fault::status, .code = 503, .retry_after = "0", .path_contains = ".zip"},
       "Ошибка сервера 503: HTTP status 503"},
  };
  for (const auto& c : cases) {
    offer(c.offered);
    if (c.fault) server_->fault(*c.fault);
    auto offered = launcher_update(feed(), folder_, true, own());
    // A fault stays set until it is cleared, and offer() does not clear it; the next case would
    // inherit it.
    server_->clear_fault();
    ASSERT_FALSE(offered) << c.name;
    // Here an empty text does not mean success, as it does in other tables: the call has already
    // been required to fail, and only its wording is left open.
    if (!c.error.empty()) {
      EXPECT_EQ(offered.error().text(), c.error) << c.name;
    }
    EXPECT_FALSE(fs::exists(folder_ / "launcher.bundle")) << c.name;
    if (fs::exists(folder_)) {
      // The lock file alone may remain, so a trial folder left by a failed unpacking would be
      // caught. The folder is not emptied between cases.
      EXPECT_EQ(test::entries(folder_), std::vector<std::string>{"update.lock"}) << c.name;
    }
  }
}

TEST_F(LauncherUpdate, ASecondUpdateWhileOneDownloadsIsRefused) {
  offer(release("0.2.0"));
  // The fault matches the archive only, so the calls below still get the manifest and reach the
  // lock.
  server_->fault({.kind = Fault::stall, .path_contains = ".zip"});
  std::optional<Result<Offer>> first;
  // `first` is written by this thread and read only after join(), which orders the two.
  std::thread downloading([&] { first = launcher_update(feed(), folder_, true, own()); });
  // The first one holds the lock from before it asks for the archive.
  while (server_->log().size() < 2) std::this_thread::sleep_for(5ms);
  // A check is refused as well, not only a second update.
  for (bool download : {true, false}) {
    auto second = launcher_update(feed(), folder_, download, own());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().text().starts_with("Лаунчер уже занят: ")) << second.error().text();
  }
  server_.reset();  // ends the stalled download
  downloading.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(*first);
  EXPECT_FALSE(fs::exists(folder_ / "launcher.bundle"));
}

// A mirror beside the release host, with the same launcher update: the host comes first.
class LauncherMirror : public LauncherUpdate {
 protected:
  // The members are complete when this body runs, so next_ and mirror_host_ can be used. Only the
  // mirror is filled; the release host serves nothing until a test publishes to it.
  LauncherMirror() { test::publish_launcher(mirror_host_, next_); }
  // Hides the base class's feed(), so the tests here have to name the host to ask first.
  Feed feed(std::string first) const {
    // A short stall limit for the stalls; no waits for the refusals.
    http::Options limits = kReleaseClient;
    limits.stall_limit = 1s;
    auto made = Feed::create(first, key_.public_hex(), limits, {mirror_.url() + "/updates"},
                             {.attempts = 2, .base = 1ms, .most = 5ms});
    EXPECT_TRUE(made) << made.error().text();
    return std::move(made.value());
  }
  // A request without a Range header leaves its entry ending in a space, as the two constants
  // below do. With the range in the text, a resumed download differs from one started anew.
  std::vector<std::string> mirror_asked() const {
    std::vector<std::string> out;
    for (const auto& seen : mirror_.log()) out.push_back(seen.path + " " + seen.header("Range"));
    return out;
  }

  // An archive of some 10 kB: something to cut in the middle.
  test::LauncherRelease next_ = [this] {
    // Runs while the object is being built. release() needs key_, a member of the base class,
    // which is complete by then.
    std::string noise;
    for (std::uint32_t x = 1; noise.size() < 20'000;) noise += "0123456789abcdef"[(x = x * 1664525 + 1013904223) >> 28];
    return release("0.2.0", "exit 0\n" + noise);
  }();
  // Declared before mirror_, which is built from it.
  fs::path mirror_host_ = dir_ / "mirror";
  test::ReleaseServer mirror_{mirror_host_, "/download"};
};

// The mirror's log as LauncherMirror::mirror_asked() gives it.
const std::string kSignedAsked = "/download/launcher.signed ";
const std::string kArchiveAsked = "/download/voskelin-launcher-linux.zip ";

// The outcome is the same in each case, the mirror's copy of the release stored whole; what
// differs is how much the mirror was asked for. A host that gave a valid manifest is replaced for
// the archive only.
TEST_F(LauncherMirror, TheUpdateComesFromTheMirrorWhenTheHostFails) {
  // The digest is right and the test signs it with the real key, so the date in the past is the
  // only reason to refuse it.
  Manifest expired{"voskelin-launcher-v1", "0.2.0", {{"linux", digest(next_.archive)}}, "2000-01-01T00:00:00Z"};
  struct Case {
    const char* name;
    std::optional<test::LauncherRelease> hosted;  // what the host serves; nullopt: nothing
    std::optional<Fault> fault = std::nullopt;
    std::vector<std::string> mirror_asked = {kSignedAsked, kArchiveAsked};
    bool is_down = false;
  } cases[] = {
      {"down", std::nullopt, std::nullopt, {kSignedAsked, kArchiveAsked}, true},
      {"failing", next_, Fault{.kind = Fault::status, .code = 500}},
      {"refusing past its retries", next_, Fault{.kind = Fault::status, .code = 503, .retry_after = "0"}},
      {"without the files", std::nullopt},
      {"wrongly signed", test::script_release(test::make_key(), "0.2.0", "exit 0\n")},
      {"expired", test::LauncherRelease{test::sign_document(key_, write(expired)), next_.archive}},
      {"without the archive", test::LauncherRelease{next_.signed_manifest, ""}, std::nullopt, {kArchiveAsked}},
      {"failing on the archive", next_, Fault{.kind = Fault::status, .code = 502, .path_contains = ".zip"},
       {kArchiveAsked}},
      {"cut mid-archive", next_, Fault{.kind = Fault::truncate, .at = 4000, .path_contains = ".zip"},
       {kArchiveAsked + fmt::format("bytes=4000-{}", next_.archive.size() - 1)}},
      {"stalling mid-archive", next_, Fault{.kind = Fault::stall, .at = 4000, .path_contains = ".zip"},
       {kArchiveAsked + fmt::format("bytes=4000-{}", next_.archive.size() - 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(host_);
    fs::remove_all(folder_);
    if (c.hosted) test::publish_launcher(host_, *c.hosted);
    // An empty archive in the table stands for none: with the file gone the host answers 404
    // instead of sending an empty body.
    if (c.hosted && c.hosted->archive.empty()) fs::remove(host_ / "voskelin-launcher-linux.zip");
    if (c.fault) {
      server_->fault(*c.fault);
    } else {
      server_->clear_fault();
    }
    // Clears the mirror's log, so that mirror_asked() shows this case alone.
    mirror_.reset();
    // For "down" the address has a port that nobody listens on; server_ keeps running but is not
    // asked.
    const std::string first =
        c.is_down ? "http://127.0.0.1:" + std::to_string(test::free_port()) + "/updates" : server_->url() + "/updates";
    auto offered = launcher_update(feed(first), folder_, true, own());
    ASSERT_TRUE(offered) << offered.error().text();
    EXPECT_EQ(offered->version, "0.2.0");
    EXPECT_TRUE(offered->ready);
    EXPECT_EQ(test::read_file(folder_ / "launcher.bundle"), bundle(next_.signed_manifest, next_.archive));
    // After a break at 4000 the mirror is asked for the rest only. The end of a range is
    // inclusive: an archive of 10,000 bytes would give "bytes=4000-9999". The comparison above
    // shows that the two parts were joined correctly.
    EXPECT_EQ(mirror_asked(), c.mirror_asked);
  }
  server_->clear_fault();
}

// When both sources fail, the first host's error is reported, whichever kind of failure each had.
// Both halves use a check, so no archive is involved.
TEST_F(LauncherMirror, WithoutAValidManifestAnywhereTheErrorIsTheHosts) {
  test::publish_launcher(host_, test::script_release(test::make_key(), "0.2.0", "exit 0\n"));
  fs::remove_all(mirror_host_);
  auto offered = launcher_update(feed(server_->url() + "/updates"), folder_, false, own());
  ASSERT_FALSE(offered);
  EXPECT_EQ(offered.error().text(), "Неверная подпись лаунчера: signature error: verification equation was not satisfied");

  // The other way round: the host has none, the mirror a wrongly signed one.
  test::publish_launcher(mirror_host_, test::script_release(test::make_key(), "0.2.0", "exit 0\n"));
  // Empties the host, so its 404 must win over the mirror's signature error.
  fs::remove_all(host_);
  offered = launcher_update(feed(server_->url() + "/updates"), folder_, false, own());
  ASSERT_FALSE(offered);
  EXPECT_EQ(offered.error().text(), "Файл не найден на сервере: HTTP status 404");
  EXPECT_FALSE(fs::exists(folder_));
}

// A bundle is a four-byte length, the signed manifest of that length, then the archive up to the
// end of the file. Each case breaks one part and expects the error of that part.
TEST(Cached, ReadsOnlyAWholeVerifiedBundle) {
  test::TempDir dir;
  test::TestKey key = test::make_key();
  auto r = test::script_release(key, "0.2.0", "exit 0\n");
  std::string whole = bundle(r.signed_manifest, r.archive);
  std::string header_over = whole;
  // Read with the high byte first this is 65,537, one over the limit. The explicit length is
  // needed because the first byte is zero and would end a C string at once.
  header_over.replace(0, 4, std::string("\x00\x01\x00\x01", 4));
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string error;
  };
  // Cuts within the length or the manifest are an unexpected end, while everything after the
  // manifest is taken as the archive: a byte too few, a byte too many or no bytes at all give the
  // same archive error. Offset 70 lies past the length field, inside the manifest, so the
  // signature fails.
  const Case cases[] = {
      {"whole", whole, ""},
      {"none", std::nullopt, "open " + (dir / "launcher" / "launcher.bundle").string() + ": No such file or directory"},
      {"empty", "", "unexpected end of data"},
      {"cut in its header", whole.substr(0, 3), "unexpected end of data"},
      {"length over 65,536", header_over, "Повреждён заголовок"},
      {"cut in its manifest", whole.substr(0, 4 + r.signed_manifest.size() - 1), "unexpected end of data"},
      {"no archive", whole.substr(0, 4 + r.signed_manifest.size()), "Повреждён архив"},
      {"archive cut", whole.substr(0, whole.size() - 1), "Повреждён архив"},
      {"archive longer", whole + "x", "Повреждён архив"},
      {"manifest damaged", std::string(whole).replace(70, 1, "X"),
       "Неверная подпись лаунчера: signature error: verification equation was not satisfied"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir / "launcher");
    // The folder exists in every case, so "none" is about the missing file and not a missing
    // folder.
    fs::create_directories(dir / "launcher");
    if (c.file) test::write_file(dir / "launcher" / "launcher.bundle", *c.file);
    auto stored = cached(dir / "launcher", key.public_key, "linux");
    if (c.error.empty()) {
      ASSERT_TRUE(stored) << c.name << ": " << stored.error().text();
      EXPECT_EQ(stored->manifest.version, "0.2.0");
      EXPECT_EQ(stored->archive, r.archive);
    } else {
      ASSERT_FALSE(stored) << c.name;
      EXPECT_EQ(stored.error().text(), c.error) << c.name;
    }
  }
}

TEST(Cached, AnArchiveOver64MiBIsRefusedWhileReading) {
  test::TempDir dir;
  test::TestKey key = test::make_key();
  auto r = test::script_release(key, "0.2.0", "exit 0\n");
  fs::path path = dir / "launcher.bundle";
  // Starts with a valid manifest and no archive, so that reading gets past the signature to the
  // archive part.
  test::write_file(path, bundle(r.signed_manifest, ""));
  // A sparse file: the archive part reads as zeros.
  fs::resize_file(path, 4 + r.signed_manifest.size() + kMaxArchive + 1);
  auto stored = cached(dir.path(), key.public_key, "linux");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text(), "Слишком большой файл обновления");
}

}  // namespace
}  // namespace vk::self_update
