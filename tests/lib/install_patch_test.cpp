// Installs that take a file's patch from an installed build instead of its chunks, against a real
// local release server: each case ends in a build that checks out, whatever went wrong with the
// patch on the way.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/digest.h"
#include "lib/install.h"
#include "lib/patch.h"
#include "lib/verify.h"
#include "os/disk.h"
#include "os/whole_file.h"
#include "tests/support/publisher.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmpfs.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::kGame;
using test::noise;

constexpr std::size_t MiB = 1 << 20;
const std::string kPak = "data/big.pak";

Files game_v1() {
  return {{kGame, noise(1, 300'000)}, {kPak, noise(2, 9 * MiB)}, {"readme.txt", "Воскелин\n"}};
}

// A run of 64 KiB of new bytes in each of the first eight MiB of the file: a patch of about
// 64 KiB a run where the chunks take several times that.
std::string changed(std::string pak, std::uint64_t seed = 5) {
  for (std::size_t k = 0; k < 8 && k * MiB + 400'000 < pak.size(); ++k) {
    pak.replace(k * MiB + 300'000, 65'536, noise(seed + k, 65'536));
  }
  return pak;
}

// How the case goes wrong before the install, given the test's fixture and the patched release.
struct Fixture;
using Sabotage = std::function<void(Fixture&, Release&)>;

struct Fixture {
  test::TempDir dir;
  test::Publisher pub{dir / "server"};
  fs::path channel = dir / "games" / "stable";
  Feed feed = pub.feed();
  std::vector<fs::path> others;
  Space space = os::available_space;

  Result<Progress> run(const Release& release, const std::optional<fs::path>& game, Reporter reporter) {
    auto done = install(channel, game, feed, release, reporter, others, space, os::LinkWays{});
    if (!done) return std::unexpected(done.error());
    return done->last;
  }
  // The patch objects asked for since the server's last reset.
  std::vector<std::string> patches_asked(const Release& release) {
    std::vector<std::string> asked;
    for (const auto& seen : pub.server().log()) {
      for (const Asset& asset : release.files) {
        for (const Patch& patch : asset.patches) {
          if (seen.path.ends_with("/objects/" + patch.hash.str())) asked.push_back(patch.hash.str());
        }
      }
    }
    return asked;
  }
};

const Patch* patch_from(const Release& release, const std::string& path, const Hash& from) {
  for (const Asset& asset : release.files) {
    if (asset.path != path) continue;
    for (const Patch& patch : asset.patches) {
      if (patch.from == from) return &patch;
    }
  }
  return nullptr;
}

const Asset& asset_of(const Release& release, const std::string& path) {
  for (const Asset& asset : release.files) {
    if (asset.path == path) return asset;
  }
  ADD_FAILURE() << path;
  return release.files.front();
}

TEST(InstallPatch, EachCaseEndsInABuildThatChecksOut) {
  using Change = std::function<void(Files&)>;
  const Change change = [](Files& f) { f[kPak] = changed(f[kPak]); };
  struct Case {
    const char* name;
    // The second release is published from the first, the third from the second; the player has
    // the first installed and installs the last, whose patches come from the builds `previous`.
    std::vector<Change> releases;
    std::vector<int> previous;
    // The file the patch is to be taken for, or "" when the chunks are to be downloaded.
    std::string patched;
    Sabotage sabotage = nullptr;
    // The patch is asked for and fails: the file comes by its chunks after all.
    bool falls_back = false;
  } cases[] = {
      {"a change", {change}, {1}, kPak},
      {"an insert", {[](Files& f) { f[kPak] = changed(f[kPak]).insert(4 * MiB, noise(9, 30'000)); }}, {1}, kPak},
      {"a truncation", {[](Files& f) { f[kPak] = changed(f[kPak]).substr(0, 8 * MiB + 12'345); }}, {1}, kPak},
      {"a file moved to another path",
       {[](Files& f) {
         f["data/moved.pak"] = changed(f[kPak]);
         f.erase(kPak);
       }},
       {1}, "data/moved.pak"},
      {"two earlier releases, the patch from the one the player has",
       {change, [](Files& f) { f[kPak] = changed(f[kPak], 20); }}, {1, 2}, kPak},
      {"a patch larger than its chunks is not listed",
       {[](Files& f) { f[kPak] = noise(30, 9 * MiB); }}, {1}, ""},
      {"no patch without the earlier file", {change}, {}, ""},
      {"a damaged patch object", {change}, {1}, kPak,
       [](Fixture& fx, Release& release) {
         const Patch& patch = asset_of(release, kPak).patches.at(0);
         fs::path object = fx.pub.publication() / "objects" / patch.hash.str();
         std::string bytes = test::read_file(object);
         bytes[bytes.size() / 3] ^= 0x5a;
         ASSERT_TRUE(os::save(object, bytes));
       },
       true},
      {"a patch whose result fails its chunk check", {change}, {1}, kPak,
       [](Fixture& fx, Release& release) {
         // A sound patch of the right file, but of another result: listed by its own hash.
         const std::string earlier = game_v1()[kPak];
         const std::string other = changed(earlier, 40);
         auto span = [](const std::string& s) {
           return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
         };
         const std::string made = *patch::make(span(earlier), span(other));
         ASSERT_TRUE(os::save(fx.pub.publication() / "objects" / digest(made), made));
         for (Asset& asset : release.files) {
           if (asset.path == kPak) asset.patches = {{digest(earlier), made.size(), digest(made)}};
         }
         fx.pub.serve(release);
       },
       true},
      {"the reference file damaged on disk", {change}, {1}, kPak,
       [](Fixture& fx, Release&) {
         const fs::path pak = fx.channel / "1.0.0" / kPak;
         fs::permissions(pak, fs::perms::owner_write, fs::perm_options::add);
         std::string bytes = test::read_file(pak);
         bytes[5 * MiB + 7] ^= 1;
         test::write_file(pak, bytes);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    Files files = game_v1();
    const Release v1 = fx.pub.publish("1.0.0", files);
    Release last = v1;
    for (std::size_t r = 0; r < c.releases.size(); ++r) {
      c.releases[r](files);
      const bool newest = r + 1 == c.releases.size();
      last = fx.pub.publish("1." + std::to_string(r + 1) + ".0", files, "stable", newest ? c.previous : std::vector<int>{});
    }
    ASSERT_TRUE(fx.run(v1, std::nullopt, [](const Progress&) -> Result<void> { return {}; }));
    if (c.sabotage) c.sabotage(fx, last);
    fx.pub.server().reset();

    std::vector<Progress> seen;
    auto done = fx.run(last, fx.channel / "1.0.0", [&](const Progress& p) -> Result<void> {
      seen.push_back(p);
      return {};
    });
    ASSERT_TRUE(done) << done.error().text();
    auto checked = verify(fx.channel / last.version, last);
    EXPECT_TRUE(checked) << (checked ? "" : checked.error().text());
    EXPECT_EQ(done->done, done->total);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].done, seen[i - 1].done);

    const std::vector<std::string> asked = fx.patches_asked(last);
    if (c.patched.empty()) {
      EXPECT_TRUE(asked.empty());
      EXPECT_EQ(done->downloaded, test::missing(last, {&v1}).bytes);
      if (!c.previous.empty()) {
        EXPECT_TRUE(asset_of(last, kPak).patches.empty());
      }
      continue;
    }
    // The patch from the player's own file, asked for once and in one request.
    const Patch* used = patch_from(last, c.patched, asset_of(v1, kPak).hash);
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(asked, std::vector<std::string>{used->hash.str()});
    EXPECT_EQ(asset_of(last, c.patched).patches.size(), c.previous.size());
    const std::uint64_t chunks = test::missing(last, {&v1}).bytes;
    if (c.falls_back) {
      EXPECT_GT(done->downloaded, used->size);
      EXPECT_LE(done->downloaded, used->size + asset_of(last, c.patched).size);
    } else {
      // The patch moves the only bytes, far fewer than the chunks of the file.
      EXPECT_EQ(done->downloaded, used->size);
      EXPECT_EQ(fx.pub.server().bytes_sent(), used->size);
      EXPECT_LT(2 * used->size, chunks);
    }
  }
}

// A pause in the middle of a patch keeps what checked out of its result; the next install
// finishes the file from there by its chunks.
TEST(InstallPatch, APauseInTheMiddleOfAPatchKeepsWhatCheckedOut) {
  Fixture fx;
  Files files = game_v1();
  const Release v1 = fx.pub.publish("1.0.0", files);
  files[kPak] = changed(files[kPak]);
  const Release v2 = fx.pub.publish("1.1.0", files, "stable", {1});
  const Patch& patch = asset_of(v2, kPak).patches.at(0);
  ASSERT_TRUE(fx.run(v1, std::nullopt, [](const Progress&) -> Result<void> { return {}; }));
  fx.pub.server().reset();

  std::uint64_t stopped_at = 0;
  std::optional<std::uint64_t> before;  // what was in place when the patch began to arrive
  auto stopped = fx.run(v2, fx.channel / "1.0.0", [&](const Progress& p) -> Result<void> {
    if (p.downloaded > 0 && !before) before = p.done;
    if (before && p.done > *before && p.downloaded < patch.size) {
      stopped_at = p.done;
      return fail("На паузе. Загрузка продолжится с сохранённого блока.");
    }
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "На паузе. Загрузка продолжится с сохранённого блока.");
  ASSERT_GT(stopped_at, 0u);
  // The staged file holds the chunks that checked out, and nothing after them.
  const fs::path staged = fx.channel / ".1.1.0.partial" / kPak;
  ASSERT_TRUE(fs::exists(staged));
  const std::uint64_t kept = fs::file_size(staged);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, asset_of(v2, kPak).size);
  EXPECT_EQ(test::read_file(staged), files[kPak].substr(0, kept));
  fx.pub.server().reset();

  std::uint64_t found = 0;
  auto done = fx.run(v2, fx.channel / "1.0.0", [&](const Progress& p) -> Result<void> {
    if (p.downloaded == 0) found = std::max(found, p.done);
    return {};
  });
  ASSERT_TRUE(done) << done.error().text();
  // The kept prefix counts before anything is downloaded, and is not asked for again.
  EXPECT_GE(found, kept);
  EXPECT_LE(done->downloaded, asset_of(v2, kPak).size - kept);
  EXPECT_TRUE(fx.patches_asked(v2).empty());
  auto checked = verify(fx.channel / "1.1.0", v2);
  EXPECT_TRUE(checked) << (checked ? "" : checked.error().text());
}

// A disk that fills up after the space was checked: the patch's result, written through a
// mapping, meets it as an error of the install (as the chunks' writes do) and not as a fault
// that ends the process; the build in place stays whole, and the install goes through once the
// room is there.
TEST(InstallPatch, ADiskThatFillsUpFailsTheInstallAndKeepsTheBuild) {
  Fixture fx;
  test::Tmpfs disk(fx.dir / "games", "24m");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs here: " << disk.refused();
  Files files = game_v1();
  const Release v1 = fx.pub.publish("1.0.0", files);
  files[kPak] = changed(files[kPak]);
  const Release v2 = fx.pub.publish("1.1.0", files, "stable", {1});
  auto none = [](const Progress&) -> Result<void> { return {}; };
  ASSERT_TRUE(fx.run(v1, std::nullopt, none));
  auto free = os::available_space(fx.channel);
  ASSERT_TRUE(free.has_value());
  const fs::path filler = fx.dir / "games" / "filler";
  test::write_file(filler, std::string(*free - MiB, 'x'));
  fx.space = [](const fs::path&) -> Result<std::uint64_t> { return std::uint64_t{1} << 40; };

  auto full = fx.run(v2, fx.channel / "1.0.0", none);
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().text().find("No space left on device"), std::string::npos) << full.error().text();
  auto kept = verify(fx.channel / "1.0.0", v1);
  EXPECT_TRUE(kept) << (kept ? "" : kept.error().text());

  fs::remove(filler);
  auto done = fx.run(v2, fx.channel / "1.0.0", none);
  ASSERT_TRUE(done) << done.error().text();
  auto checked = verify(fx.channel / "1.1.0", v2);
  EXPECT_TRUE(checked) << (checked ? "" : checked.error().text());
}

// Another process cuts the reference short while the patch is decoded from its mapping: the
// launcher goes on, the result fails its chunk check from there and the file comes by its chunks.
TEST(InstallPatch, AReferenceCutShortDuringTheDecodeFallsBackToTheChunks) {
  Fixture fx;
  Files files = game_v1();
  const Release v1 = fx.pub.publish("1.0.0", files);
  files[kPak] = changed(files[kPak]);
  const Release v2 = fx.pub.publish("1.1.0", files, "stable", {1});
  const Patch& patch = asset_of(v2, kPak).patches.at(0);
  ASSERT_TRUE(fx.run(v1, std::nullopt, [](const Progress&) -> Result<void> { return {}; }));
  fx.pub.server().reset();

  const fs::path reference = fx.channel / "1.0.0" / kPak;
  bool cut = false;
  auto done = fx.run(v2, fx.channel / "1.0.0", [&](const Progress& p) -> Result<void> {
    // The patch's first bytes have arrived, and are decoded once this returns.
    if (!cut && p.downloaded > 0) {
      cut = true;
      fs::permissions(reference, fs::perms::owner_write, fs::perm_options::add);
      auto cutting = test::run({"/usr/bin/truncate", "-s", "0", reference.string()});
      EXPECT_EQ(cutting.status, 0) << cutting.err;
    }
    return {};
  });
  ASSERT_TRUE(cut);
  ASSERT_TRUE(done) << done.error().text();
  auto checked = verify(fx.channel / "1.1.0", v2);
  EXPECT_TRUE(checked) << (checked ? "" : checked.error().text());
  EXPECT_EQ(fx.patches_asked(v2), std::vector<std::string>{patch.hash.str()});
  EXPECT_GT(done->downloaded, patch.size);
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

// Several files by patch: their patches arrive ahead, in staging order, and a file that cannot
// take its patch (its earlier file is gone) passes its patch over for the files after it.
TEST(InstallPatch, ThePatchesOfSeveralFilesComeAheadAndOneThatCannotBeTakenIsPassedOver) {
  Fixture fx;
  Files files = game_v1();
  for (const char* pak : {"data/a.pak", "data/b.pak", "data/c.pak"}) files[pak] = noise(pak[5], 3 * MiB);
  const Release v1 = fx.pub.publish("1.0.0", files);
  for (const char* pak : {"data/a.pak", "data/b.pak", "data/c.pak", kPak.c_str()}) files[pak] = changed(files[pak]);
  const Release v2 = fx.pub.publish("1.1.0", files, "stable", {1});
  ASSERT_TRUE(fx.run(v1, std::nullopt, [](const Progress&) -> Result<void> { return {}; }));
  fs::remove(fx.channel / "1.0.0" / "data/b.pak");
  fx.pub.server().reset();

  auto done = fx.run(v2, fx.channel / "1.0.0", [](const Progress&) -> Result<void> { return {}; });
  ASSERT_TRUE(done) << done.error().text();
  auto checked = verify(fx.channel / "1.1.0", v2);
  EXPECT_TRUE(checked) << (checked ? "" : checked.error().text());
  std::uint64_t expected = asset_of(v2, "data/b.pak").size;
  for (const char* pak : {"data/a.pak", "data/c.pak", kPak.c_str()}) {
    ASSERT_EQ(asset_of(v2, pak).patches.size(), 1u) << pak;
    expected += asset_of(v2, pak).patches[0].size;
  }
  EXPECT_EQ(done->downloaded, expected);
}

}  // namespace
}  // namespace vk
