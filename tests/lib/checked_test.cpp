// The record of checked files: an update takes an unchanged file that its record still holds
// without reading it, and reads every other one (watched through inotify on the file itself).
#include "lib/checked.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "lib/install.h"
#include "lib/state.h"
#include "os/lock.h"
#include "lib/verify.h"
#include "os/disk.h"
#include "os/file.h"
#include "tests/support/file_watch.h"
#include "tests/support/publisher.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::read_while;
using test::noise;

// The one file whose reads the tests watch. Its bytes are the same in each version, so an update
// can take it over from the build in use.
constexpr const char* kTarget = "data/target.pak";

// The seed decides the bytes. The game file and the readme follow `version`, while the target
// (seed 7, 3 MiB) and other.bin (seed 8) do not. From game(1) to game(2) an update therefore meets
// two changed files and two unchanged ones.
Files game(std::uint64_t version) {
  return {{test::kGame, noise(version, 300'000)},
          {kTarget, noise(7, 3 << 20)},
          {"data/other.bin", noise(8, 200'000)},
          {"readme.txt", std::string("v").append(std::to_string(version))}};
}

// A file that can't be opened fails the test without stopping it, and a default identity is
// returned. An identity that can't be read becomes the default one too, but silently.
os::Identity identity_of(const fs::path& path) {
  auto file = os::File::open(path, os::File::Mode::read);
  EXPECT_TRUE(file) << path;
  return file ? file->identity().value_or(os::Identity{}) : os::Identity{};
}

// Until the file system's clock, seen on a file of its own in `folder`, has passed `stamp`.
void pass(const fs::path& folder, std::int64_t stamp) {
  // Each round writes the probe anew, so its change stamp comes from the same clock as the build's
  // files. The comparison is strict: with a stamp of 500, a probe also stamped 500 goes round
  // again, because a later change could still get that same stamp.
  for (;;) {
    test::write_file(folder / "probe", "x");
    if (identity_of(folder / "probe").changed > stamp) break;
  }
  fs::remove(folder / "probe");
}

// Only the owner's write bit is added. Doing so is itself a change of the file's status, which is
// why one case below consists of this call alone.
void make_writable(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
}

TEST(CheckedRecord, AnUpdateReadsOnlyTheUnchangedFilesThatChangedSinceTheirCheck) {
  struct Case {
    const char* name;
    // Runs after the record was renewed and before the update, so the record describes the build
    // as it was before the change.
    std::function<void(const fs::path& build, const fs::path& elsewhere)> change;
    bool read;
  };
  // These are the bytes the target already holds, so the cases that write them leave the content
  // good. Only the file's identity can tell the update that something happened.
  const std::string bytes = game(1)[kTarget];
  const Case cases[] = {
      {"unchanged", [](auto&, auto&) {}, false},
      {"written by hand, the same bytes",
       [&](const fs::path& b, auto&) {
         make_writable(b / kTarget);
         test::write_file(b / kTarget, bytes);
       },
       true},
      {"its mode changed", [](const fs::path& b, auto&) { make_writable(b / kTarget); }, true},
      {"written, its time set back",
       [&](const fs::path& b, auto&) {
         // The times have to be taken before the write, which would replace them. Setting them
         // back restores the modification time but not the change time, which utimensat can't set
         // and itself moves forward.
         struct stat st {};
         ASSERT_EQ(::stat((b / kTarget).c_str(), &st), 0);
         make_writable(b / kTarget);
         test::write_file(b / kTarget, bytes);
         // Takes back the bit that make_writable added, so that the mode gives no hint of the
         // write either.
         fs::permissions(b / kTarget, fs::perms::owner_write, fs::perm_options::remove);
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (b / kTarget).c_str(), times, 0), 0);
       },
       true},
      {"replaced by another file of the same size and time",
       [&](const fs::path& b, const fs::path& e) {
         struct stat st {};
         ASSERT_EQ(::stat((b / kTarget).c_str(), &st), 0);
         // The copy is made inside the same temporary folder, so the rename below can put it in
         // place as a different file, with its own inode, instead of writing into the old one.
         test::write_file(e / "copy", bytes);
         fs::permissions(e / "copy", fs::perms(0444));
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (e / "copy").c_str(), times, 0), 0);
         fs::rename(e / "copy", b / kTarget);
       },
       true},
      {"hard-linked elsewhere", [](const fs::path& b, const fs::path& e) { fs::create_hard_link(b / kTarget, e / "l"); },
       true},
      {"its record missing", [](const fs::path& b, auto&) { fs::remove(CheckedRecord::beside(b)); }, true},
      {"its record damaged",
       [](const fs::path& b, auto&) {
         // Flipping the lowest bit of the middle byte keeps the record's length, so the damage
         // shows only in its content.
         std::string text = test::read_file(CheckedRecord::beside(b));
         text[text.size() / 2] ^= 1;
         test::write_file(CheckedRecord::beside(b), text);
       },
       true},
      {"its record cut short",
       [](const fs::path& b, auto&) {
         // One byte less is the smallest cut, and every byte that remains is still right.
         const std::string text = test::read_file(CheckedRecord::beside(b));
         test::write_file(CheckedRecord::beside(b), text.substr(0, text.size() - 1));
       },
       true},
  };
  for (const Case& c : cases) {
    // Server, channel and builds are new for each case, so a damaged file or record can't reach
    // the next one.
    test::TempDir dir;
    test::Publisher pub(dir / "server");
    const fs::path channel = dir / "games" / "stable", elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    // ASSERT_TRUE leaves only this lambda when it fails, not the test. The build in use is empty
    // for a first install and names the old build for an update.
    auto install_ok = [&](const Release& release, const std::optional<fs::path>& game_in_use) {
      auto done = install(channel, game_in_use, pub.feed(), release, [](const Progress&) -> Result<void> { return {}; },
                          {}, os::available_space, os::LinkWays{});
      ASSERT_TRUE(done) << c.name << ": " << done.error().text();
    };
    const Release v1 = pub.publish("1.0.0", game(1));
    install_ok(v1, std::nullopt);
    const fs::path build = channel / "1.0.0";
    // "verify" renews the record once the clock has passed every change of the build's files.
    std::int64_t last = 0;
    // The newest change among the release's files is the stamp the clock has to pass before the
    // record is renewed.
    for (const Asset& asset : v1.files) last = std::max(last, identity_of(build / asset.path).changed);
    pass(elsewhere, last);
    ASSERT_TRUE(verify_recorded(build, v1)) << c.name;
    c.change(build, elsewhere);
    const Release v2 = pub.publish("1.1.0", game(2));
    // The watch covers the old build's target only while the update runs. The verify of the new
    // build comes after it, so its own reading is not counted.
    EXPECT_EQ(read_while(build / kTarget, [&] { install_ok(v2, build); }), c.read) << c.name;
    EXPECT_TRUE(verify(channel / "1.1.0", v2)) << c.name;
  }
}

// Both channels hold the same release, each with a good record of its own. The moved file has the
// right bytes and was checked, but under the other build's record, so stable's record must not
// vouch for it.
TEST(CheckedRecord, AFileMovedInFromAnotherBuildIsRead) {
  test::TempDir dir;
  test::Publisher pub(dir / "server");
  const fs::path games = dir / "games";
  auto install_ok = [&](const fs::path& channel, const Release& release, const std::optional<fs::path>& in_use) {
    auto done = install(channel, in_use, pub.feed(), release, [](const Progress&) -> Result<void> { return {}; }, {},
                        os::available_space, os::LinkWays{});
    ASSERT_TRUE(done) << done.error().text();
  };
  const Release v1 = pub.publish("1.0.0", game(1));
  install_ok(games / "stable", v1, std::nullopt);
  install_ok(games / "beta", v1, std::nullopt);
  const fs::path stable = games / "stable" / "1.0.0", beta = games / "beta" / "1.0.0";
  std::int64_t last = 0;
  // One stamp serves both builds, so it is the newest change across the files of the two.
  for (const fs::path& build : {stable, beta}) {
    for (const Asset& asset : v1.files) last = std::max(last, identity_of(build / asset.path).changed);
  }
  pass(games, last);
  ASSERT_TRUE(verify_recorded(stable, v1));
  ASSERT_TRUE(verify_recorded(beta, v1));
  // Beta's copy, as checked there, takes the place of stable's.
  fs::rename(beta / kTarget, stable / kTarget);
  const Release v2 = pub.publish("1.1.0", game(2));
  EXPECT_TRUE(read_while(stable / kTarget, [&] { install_ok(games / "stable", v2, stable); }));
  EXPECT_TRUE(verify(games / "stable" / "1.1.0", v2));
}

// A repair reads every file and, when it finds them all good, renews the record as "verify" does;
// what it did not read stays to be read by the next update.
TEST(CheckedRecord, ARepairThatFindsNothingToMendRenewsTheRecord) {
  struct Case {
    const char* name;
    // Runs the check between the record's removal and the update, on the channel in use at 1.1.0
    // with 1.0.0 as its previous build for the rollback, else at 1.0.0.
    bool rollback;
    bool pause;
    // Whether the last update, to 1.2.0, has to read the target. It does not speak of the repair
    // in between.
    bool read;
  };
  const Case cases[] = {
      {"a repair that found every file good", false, false, false},
      {"a repair paused before it read a file", false, true, true},
      {"a rollback that read none of the files", true, false, true},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    test::Publisher pub(dir / "server");
    const fs::path channel = dir / "games" / "stable", elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    const Reporter quiet = [](const Progress&) -> Result<void> { return {}; };
    // On a failure the test goes on with a default Installed, so callers can look at the result in
    // either case.
    auto install_ok = [&](const Release& release, const std::optional<fs::path>& in_use, const Reporter& report) {
      auto done = install(channel, in_use, pub.feed(), release, report, {}, os::available_space, os::LinkWays{});
      EXPECT_TRUE(done) << c.name << ": " << done.error().text();
      return done.value_or(Installed{});
    };
    const Release v1 = pub.publish("1.0.0", game(1));
    install_ok(v1, std::nullopt, quiet);
    const fs::path build = channel / "1.0.0";
    // Rolling back needs a previous build, so this case first moves on to 1.1.0 and leaves 1.0.0
    // behind it.
    if (c.rollback) install_ok(pub.publish("1.1.0", game(2)), build, quiet);
    // The file 1.1.0 shares with it is its own checked one too.
    for (const char* name : {"1.0.0", "1.1.0"}) fs::remove(CheckedRecord::beside(channel / name));
    std::int64_t last = 0;
    for (const Asset& asset : v1.files) last = std::max(last, identity_of(build / asset.path).changed);
    pass(elsewhere, last);
    if (c.rollback) {
      auto lock = os::lock(channel);
      ASSERT_TRUE(lock) << c.name;
      ASSERT_TRUE(roll_back(channel, pub.feed(), quiet)) << c.name;
    } else if (c.pause) {
      // The reporter ends the repair by returning an error of kind paused as soon as the checking
      // phase is announced. Every other phase passes.
      const Reporter pausing = [](const Progress& p) -> Result<void> {
        if (p.phase == "Проверяем файлы") return std::unexpected(Error("На паузе", Error::Kind::paused));
        return {};
      };
      auto done = install(channel, build, pub.feed(), v1, pausing, {}, os::available_space, os::LinkWays{});
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(done.error().kind(), Error::Kind::paused) << c.name;
    } else {
      // Declared outside the lambda so that `intact` can be looked at once the watch is over.
      Installed repaired;
      EXPECT_TRUE(read_while(build / kTarget, [&] { repaired = install_ok(v1, build, quiet); })) << c.name;
      EXPECT_TRUE(repaired.intact) << c.name;
    }
    // Reads the files but must leave the record alone: if it renewed it, the paused and rolled
    // back cases would see no read in the update below.
    ASSERT_TRUE(verify(build, v1)) << c.name;
    const Release v3 = pub.publish("1.2.0", game(3));
    EXPECT_EQ(read_while(build / kTarget, [&] { install_ok(v3, build, quiet); }), c.read) << c.name;
    EXPECT_TRUE(verify(channel / "1.2.0", v3)) << c.name;
  }
}

}  // namespace
}  // namespace vk
