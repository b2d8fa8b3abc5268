// The launcher's command line: answered without a display, before the hand-off and the window.
#include <gtest/gtest.h>

#include "base/text.h"
#include "tests/support/launcher_release.h"
#include "tests/support/signing.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// Arguments that do not fit must leave exactly this on stderr, while help must begin its stdout
// with it, so one string serves both an equality check and a starts_with check.
constexpr const char* kUsage = "usage: voskelin-launcher [--version | --help]\n";

// A launcher's run with no display and its own data folder.
test::Finished run_without_display(const fs::path& dir, std::vector<std::string> argv) {
  test::Launch launch;
  launch.argv = std::move(argv);
  // DISPLAY and WAYLAND_DISPLAY are cleared so that the result does not depend on the desktop
  // session the tests were started from. The three XDG folders lie inside the test's temp folder,
  // which keeps the user's own files out of reach and lets a test check afterwards what was
  // created.
  launch.env = {{"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"XDG_DATA_HOME", (dir / "xdg").string()},
                {"XDG_CACHE_HOME", (dir / "cache").string()},
                {"XDG_CONFIG_HOME", (dir / "config").string()},
                {"VOSKELIN_LAUNCHER_CHILD", std::nullopt}};
  return test::run(launch);
}

TEST(LauncherCommandLine, AnswersWithoutADisplay) {
  // One folder serves every run of this test, help included, so the single check at the end covers
  // them all.
  test::TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int status;
    // Each is the complete stream, compared for equality: an empty string demands silence, and a
    // stray warning fails the row.
    std::string out, err;
  } cases[] = {
      {"version", {VK_LAUNCHER, "--version"}, 0, "voskelin-launcher 0.1.2\n", ""},
      {"the test build's own version",
       {VK_TEST_LAUNCHER_NEXT, "--version"},
       0,
       "voskelin-launcher 0.2.0\n",
       ""},
      {"unknown option", {VK_LAUNCHER, "--verbose"}, 2, "", kUsage},
      {"a word", {VK_LAUNCHER, "stable"}, 2, "", kUsage},
      {"two options", {VK_LAUNCHER, "--version", "--help"}, 2, "", kUsage},
  };
  for (const auto& c : cases) {
    auto done = run_without_display(dir.path(), c.argv);
    EXPECT_EQ(done.status, c.status) << c.name;
    EXPECT_EQ(done.out, c.out) << c.name;
    EXPECT_EQ(done.err, c.err) << c.name;
  }
  // Help stays out of the table because its text is not spelled out whole here: only its first
  // line, the mention of --version and the width of its lines are checked.
  for (const char* help : {"--help", "-h"}) {
    auto done = run_without_display(dir.path(), {VK_LAUNCHER, help});
    EXPECT_EQ(done.status, 0) << help;
    EXPECT_TRUE(done.out.starts_with(kUsage)) << done.out;
    EXPECT_NE(done.out.find("--version"), std::string::npos) << done.out;
    EXPECT_EQ(done.err, "") << help;
    // Walks the text line by line, at being a line's start and end its newline. For "ab\ncd\n" the
    // pairs are 0 and 2, then 3 and 5; at then becomes 6, the size, and the loop stops.
    for (std::size_t at = 0, end; at < done.out.size(); at = end + 1) {
      end = done.out.find('\n', at);
      EXPECT_LE(columns(done.out.substr(at, end - at)), 80u) << "fits an 80-column terminal: " << done.out;
    }
  }
  EXPECT_FALSE(fs::exists(dir / "xdg")) << "nothing written";
}

// "--version" tells the version that a start runs: that of a stored newer launcher, with the
// installed one beside it. It never runs the stored one, nor changes what is stored.
TEST(LauncherCommandLine, VersionIsThatOfTheLauncherAStartRuns) {
  // The launcher under test accepts bundles signed with this key. other_key is accepted only in
  // the last row, where keys.json names it.
  const test::TestKey test_key = test::read_key(VK_TEST_LAUNCHER_KEY);
  const test::TestKey other_key = test::make_key();
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // the bundle's version; nullopt: a damaged bundle
    const test::TestKey* key;
    bool child;
    std::string out;
    bool other_key_trusted = false;  // the folder's key set (keys.json) holds other_key alone
  } cases[] = {
      {"a newer one waits", "0.3.0", &test_key, false, "voskelin-launcher 0.3.0 (installed: 0.1.2)\n"},
      {"an older one waits", "0.1.0", &test_key, false, "voskelin-launcher 0.1.2\n"},
      {"the same version waits", "0.1.2", &test_key, false, "voskelin-launcher 0.1.2\n"},
      {"signed with another key", "0.3.0", &other_key, false, "voskelin-launcher 0.1.2\n"},
      {"a damaged bundle", std::nullopt, &test_key, false, "voskelin-launcher 0.1.2\n"},
      {"in a hand-off child", "0.3.0", &test_key, true, "voskelin-launcher 0.1.2\n"},
      {"signed with the key the launcher rotated to", "0.3.0", &other_key, false,
       "voskelin-launcher 0.3.0 (installed: 0.1.2)\n", true},
  };
  for (const Case& c : cases) {
    // A fresh folder for each row, so that no bundle or key set is left over from the row before.
    test::TempDir dir;
    const fs::path folder = dir / "xdg/com.tarvex.voskelin.launcher/launcher";
    const fs::path record = dir / "record";
    if (c.stored) {
      // The stored launcher is a script whose one effect is to create the record file, so the
      // file's absence after the run proves that the script was not started.
      test::store_bundle(folder, test::script_release(*c.key, *c.stored, "echo ran > '" + record.string() + "'\n"));
    } else {
      // Plain text in place of a bundle. The row still expects status 0 and the installed version,
      // so damage must not make --version fail.
      test::write_file(folder / "launcher.bundle", "damaged");
    }
    // The folder's full listing expected after the run: a deleted bundle, or a temporary file left
    // beside it, breaks the comparison.
    const std::vector<std::string> kept = c.other_key_trusted
                                              ? std::vector<std::string>{"keys.json", "launcher.bundle"}
                                              : std::vector<std::string>{"launcher.bundle"};
    if (c.other_key_trusted) {
      test::write_file(folder / "keys.json", "{\"version\":2,\"keys\":[\"" + other_key.public_hex() + "\"]}");
    }
    // Taken after the bundle is stored and before the launcher runs. The listing alone would miss
    // a bundle rewritten under the same name.
    const std::string before = test::read_file(folder / "launcher.bundle");
    test::Launch launch;
    launch.argv = {VK_TEST_LAUNCHER, "--version"};
    // Built here instead of through run_without_display, which clears VOSKELIN_LAUNCHER_CHILD for
    // every run; one row needs it set to "1".
    launch.env = {{"DISPLAY", std::nullopt},
                  {"WAYLAND_DISPLAY", std::nullopt},
                  {"XDG_DATA_HOME", (dir / "xdg").string()},
                  {"VOSKELIN_LAUNCHER_CHILD", c.child ? std::optional<std::string>("1") : std::nullopt}};
    auto done = test::run(launch);
    EXPECT_EQ(done.status, 0) << c.name << ": " << done.err;
    EXPECT_EQ(done.out, c.out) << c.name;
    EXPECT_FALSE(fs::exists(record)) << c.name << ": the stored launcher ran";
    EXPECT_EQ(test::entries(folder), kept) << c.name;
    EXPECT_EQ(test::read_file(folder / "launcher.bundle"), before) << c.name;
  }
}

// The launcher that "--version" names is the one that runs.
TEST(LauncherCommandLine, AStartRunsTheLauncherThatVersionNames) {
  test::TempDir dir;
  const test::TestKey test_key = test::read_key(VK_TEST_LAUNCHER_KEY);
  const fs::path record = dir / "record";
  test::store_bundle(dir / "xdg/com.tarvex.voskelin.launcher/launcher",
                     test::script_release(test_key, "0.3.0", "echo ran > '" + record.string() + "'\n"));
  // The version is asked first, and the record must still be missing after it; otherwise the
  // record read at the end could stem from this run instead of the start.
  auto done = run_without_display(dir.path(), {VK_TEST_LAUNCHER, "--version"});
  EXPECT_EQ(done.out, "voskelin-launcher 0.3.0 (installed: 0.1.2)\n");
  EXPECT_FALSE(fs::exists(record)) << "the stored launcher ran";
  // With no arguments this is a real start. No display is available for a window, yet the status
  // is 0 because the stored script is what runs.
  EXPECT_EQ(run_without_display(dir.path(), {VK_TEST_LAUNCHER}).status, 0);
  EXPECT_EQ(test::read_file(record), "ran\n");
}

}  // namespace
}  // namespace vk
