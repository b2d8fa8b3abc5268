// The snapshot read from real channel folders, and the launcher's home folder.
#include "main/snapshot.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/release.h"
#include "lib/state.h"
#include "tests/main/fixture.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// A state file naming `current` and `previous` (either may be absent).
void write_state(const fs::path& channel_dir, std::optional<std::string> current,
                 std::optional<std::string> previous = std::nullopt) {
  // The folder is made first, as `commit` is given the channel's folder to write into. The third
  // value of the state stays empty in these tests.
  State state{current, previous, std::nullopt};
  fs::create_directories(channel_dir);
  ASSERT_TRUE(state.commit(channel_dir)) << channel_dir;
}

TEST(Snapshot, ManagedInstalls) {
  struct Case {
    const char* name;
    std::optional<std::string> current, previous;
    bool exe;  // the executable exists in the version folder
    bool installed;
    json::Value version;
  };
  // A repaired copy has a suffix in its folder name, and the page is given the version without it:
  // `1.4.2-repair-a1B2c3` becomes `1.4.2`. With the executable deleted the state file still
  // counts: `managed` and `previous` stay true while `installed` is false and the version is null.
  const Case cases[] = {
      {"installed", "1.4.2", std::nullopt, true, true, "1.4.2"},
      {"repaired copy", "1.4.2-repair-a1B2c3", std::nullopt, true, true, "1.4.2"},
      {"four parts", "1.4.2.7", "1.4.1", true, true, "1.4.2.7"},
      {"executable deleted", "1.4.2", "1.4.1", false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::ChildHome home(dir / "home");  // an empty home folder: only the managed copy counts
    fs::path games = dir / "games";
    write_state(games / "beta", c.current, c.previous);
    // The folder has the full name from the state file, including a repair suffix, not the shorter
    // version shown to the page.
    if (c.exe) write_file(games / "beta" / *c.current / "voskelin.x86_64", "game");
    auto snap = snapshot(games, "beta", test::settings());
    ASSERT_TRUE(snap) << snap.error().text();
    json::Value expected = {{"installed", c.installed}, {"version", c.version},
                            {"managed", true},         {"previous", c.previous.has_value()},
                            {"server", true},          {"platform", "linux"},
                            {"launcher", "0.1.2"}};
    // The whole document is compared as text, so a field too many or too few fails the test as
    // well as a wrong value.
    EXPECT_EQ(json::write(snap->to_json()), json::write(expected));
    if (c.installed) {
      EXPECT_EQ(snap->game, games / "beta" / *c.current);
    } else {
      EXPECT_FALSE(snap->game);
    }
  }
}

// The release of the build in use, as its stored document tells it, for the page: cut as the
// page is given it, and read from the document's head (a document of any length before "files").
TEST(Snapshot, TheBuildsStoredDocumentGivesTheTitleAndNotes) {
  // Platform, channel and version are the same in each document made here; just the texts differ,
  // and the list of files is empty.
  auto document = [](std::string title, std::string notes) {
    return Release{"linux", "beta", "1.4.2", std::move(title), std::move(notes), {}}.write();
  };
  // Written by hand to put "files" ahead of the texts. The document is valid JSON and has a title
  // and notes, but they lie beyond the head that the snapshot reads, so the page gets neither.
  const std::string files = std::string("{\"platform\":\"linux\",\"channel\":\"beta\",\"files\":[],") +
                            "\"version\":\"1.4.2\",\"title\":\"t\",\"notes\":\"n\"}";
  // An absent value means that the page gets no such key, while an empty text is passed on as an
  // empty text. The long title has 1 << 21 = 2097152 characters, so the notes start after the
  // second MiB; the page still gets both, cut to 200 and 16384 characters.
  struct Case {
    const char* name;
    std::optional<std::string> document;  // of 1.4.2; none: no document
    bool exe;
    std::optional<std::string> title, notes;  // in the snapshot
  } cases[] = {
      {"a document", document("Зимнее обновление", "Снег."), true, "Зимнее обновление", "Снег."},
      {"empty texts", document("", ""), true, "", ""},
      {"long texts, the title beyond the first MiB", document(std::string(1 << 21, 'T'), std::string(1 << 20, 'N')),
       true, std::string(200, 'T'), std::string(16384, 'N')},
      {"no document", std::nullopt, true, std::nullopt, std::nullopt},
      {"not a document", "{\"title\":", true, std::nullopt, std::nullopt},
      {"files before the texts", files, true, std::nullopt, std::nullopt},
      {"executable deleted", document("Зимнее обновление", "Снег."), false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::ChildHome home(dir / "home");
    fs::path games = dir / "games";
    write_state(games / "beta", "1.4.2-repair-a1B2c3");
    if (c.exe) write_file(games / "beta" / "1.4.2-repair-a1B2c3" / "voskelin.x86_64", "game");
    // The document lies beside the version folder and is named after it, repair suffix included,
    // although the version inside it is plain 1.4.2.
    if (c.document) write_file(games / "beta" / "1.4.2-repair-a1B2c3.json", *c.document);
    auto snap = snapshot(games, "beta", test::settings());
    ASSERT_TRUE(snap) << snap.error().text();
    json::Value page = snap->to_json();
    // The key is looked for first, so that a missing text and an empty one remain different
    // results.
    EXPECT_EQ(page.contains("title") ? std::optional<std::string>(page["title"]) : std::nullopt, c.title);
    EXPECT_EQ(page.contains("notes") ? std::optional<std::string>(page["notes"]) : std::nullopt, c.notes);
  }
}

TEST(Snapshot, CopyNextToTheLauncher) {
  struct Case {
    const char* name;
    std::string channel;
    bool exe;
    std::optional<std::string> version_file;
    bool installed;
    json::Value version;
    bool pipe = false;  // the version file is a named pipe nobody writes
  };
  // The executable decides whether the game is installed; the version file adds just the number,
  // and without a usable one the version is null. The file that is too long has 5 + 5000
  // characters and would read 1.3.0 once trimmed, yet it gives null, so its length counts before
  // the white space is cut. The same copy that is found on stable is not used on beta.
  const Case cases[] = {
      {"nothing anywhere", "stable", false, std::nullopt, false, nullptr},
      {"version file is a named pipe", "stable", true, std::nullopt, true, nullptr, true},
      {"version file far too long", "stable", true, "1.3.0" + std::string(5000, ' '), true, nullptr},
      {"version with white space", "stable", true, " 1.3.0\n", true, "1.3.0"},
      {"never on beta", "beta", true, " 1.3.0\n", false, nullptr},
      {"no version file", "stable", true, std::nullopt, true, nullptr},
      {"no version number", "stable", true, "latest\n", true, nullptr},
      {"version file without game", "stable", false, "1.3.0", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::path home = dir / "home";
    fs::create_directories(home);
    if (c.exe) write_file(home / "voskelin.x86_64", "game");
    if (c.version_file) write_file(home / "voskelin.version", *c.version_file);
    // Opening a pipe for reading normally waits for a writer, and none comes here, so a snapshot
    // that simply opened the file would hang. `mkfifo` needs the path to be free, which is why
    // this case has no version text.
    if (c.pipe) {
      ASSERT_EQ(::mkfifo((home / "voskelin.version").c_str(), 0644), 0);
    }
    test::ChildHome child(home);
    auto snap = snapshot(dir / "games", c.channel, test::settings());
    ASSERT_TRUE(snap) << snap.error().text();
    EXPECT_EQ(snap->to_json()["installed"], c.installed);
    EXPECT_EQ(snap->to_json()["version"], c.version);
    EXPECT_EQ(snap->to_json()["managed"], false);
    EXPECT_EQ(snap->to_json()["previous"], false);
    if (c.installed) {
      EXPECT_EQ(snap->game, home);
    } else {
      EXPECT_FALSE(snap->game);
    }
  }
}

TEST(Snapshot, ExecutableMustBeARegularFile) {
  test::TempDir dir;
  // A folder takes the executable's name, so a check that the path merely exists would wrongly
  // report an installed game.
  fs::create_directories(dir / "home" / "voskelin.x86_64");
  test::ChildHome child(dir / "home");
  auto snap = snapshot(dir / "games", "stable", test::settings());
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(snap->to_json()["installed"], false);
}

TEST(Snapshot, FollowsTheBuildsPlatformAndServer) {
  test::TempDir dir;
  fs::create_directories(dir / "home");
  // With the platform set to windows below, the executable looked for is `voskelin.exe`, whatever
  // system the test runs on.
  write_file(dir / "home" / "voskelin.exe", "game");
  test::ChildHome child(dir / "home");
  Settings settings = test::settings();
  settings.platform = "windows";
  // Without a release address the snapshot still succeeds and finds the game; it just reports that
  // there is no server.
  settings.release_url.clear();
  auto snap = snapshot(dir / "games", "stable", settings);
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(snap->to_json()["installed"], true);
  EXPECT_EQ(snap->to_json()["platform"], "windows");
  EXPECT_EQ(snap->to_json()["server"], false);

  // The name has to match exactly: a capital letter makes it unknown, and the snapshot fails
  // instead of falling back to another platform.
  settings.platform = "Windows";
  auto wrong = snapshot(dir / "games", "stable", settings);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "Неизвестная платформа");
}

TEST(Snapshot, DamagedStateFileFailsWithItsError) {
  // In turn: JSON that breaks off, an array of the wrong shape, a version name that would lead out
  // of the channel's folder, and a number where a text belongs.
  const char* damaged[] = {"{", "[1,2]", "{\"current\":\"../x\"}", "{\"current\":7}"};
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    test::TempDir dir;
    write_file(dir / "games" / "stable" / "state.json", text);
    // The error to expect comes from loading the same file directly, so the test holds the
    // snapshot to passing it on unchanged without repeating its wording.
    auto expected = State::load(dir / "games" / "stable");
    ASSERT_FALSE(expected);
    auto snap = snapshot(dir / "games", "stable", test::settings());
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().text(), expected.error().text());
  }
}

TEST(Bundled, ChildTakesTheWorkingDirectory) {
  // An empty value counts too: what makes a child is that the variable is set, not what it
  // contains.
  for (const char* value : {"1", ""}) {
    SCOPED_TRACE(value);
    test::TempDir dir;
    test::ChildHome child(dir.path(), value);
    ASSERT_TRUE(is_child());
    EXPECT_EQ(*is_child(), value);
    auto home = bundled();
    ASSERT_TRUE(home) << home.error().text();
    // Both sides are resolved first, since the temporary folder's path may lead through a symbolic
    // link that the working directory's path no longer shows.
    EXPECT_EQ(fs::canonical(*home), fs::canonical(dir.path()));
  }
}

TEST(Bundled, OtherwiseTheExecutablesFolder) {
  ::unsetenv("VOSKELIN_LAUNCHER_CHILD");
  test::TempDir dir;
  // The working directory is moved away from the executable's folder, so an answer taken from it
  // by mistake would differ from the one expected.
  test::WorkingDirectory cwd(dir.path());
  EXPECT_FALSE(is_child());
  auto home = bundled();
  ASSERT_TRUE(home) << home.error().text();
  // On Linux this link names the running program, here the test itself, so its parent is the
  // folder expected.
  EXPECT_EQ(*home, fs::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace vk
