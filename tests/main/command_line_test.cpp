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

// For a refused command line this is the whole of stderr; for help it is only the beginning of
// stdout.
constexpr const char* kUsage = "usage: voskelin-launcher [--version | --help]\n";

// A launcher's run with no display and its own data folder.
test::Finished run_without_display(const fs::path& dir, std::vector<std::string> argv) {
  // The data, cache and config folders all lie under `dir`, so the user's own files play no part
  // and a test can look there for anything written.
  test::Launch launch;
  launch.argv = std::move(argv);
  launch.env = {{"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"XDG_DATA_HOME", (dir / "xdg").string()},
                {"XDG_CACHE_HOME", (dir / "cache").string()},
                {"XDG_CONFIG_HOME", (dir / "config").string()},
                {"VOSKELIN_LAUNCHER_CHILD", std::nullopt}};
  return test::run(launch);
}

TEST(LauncherCommandLine, AnswersWithoutADisplay) {
  test::TempDir dir;
  // A refusal is status 2 with the usage on stderr and nothing on stdout. Two options are refused
  // together even though each is accepted alone.
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int status;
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
  for (const char* help : {"--help", "-h"}) {
    auto done = run_without_display(dir.path(), {VK_LAUNCHER, help});
    EXPECT_EQ(done.status, 0) << help;
    EXPECT_TRUE(done.out.starts_with(kUsage)) << done.out;
    EXPECT_NE(done.out.find("--version"), std::string::npos) << done.out;
    EXPECT_EQ(done.err, "") << help;
    // Steps from one newline to the next and measures the text between them without the newline:
    // 80 columns pass, 81 fail.
    for (std::size_t at = 0, end; at < done.out.size(); at = end + 1) {
      end = done.out.find('\n', at);
      EXPECT_LE(columns(done.out.substr(at, end - at)), 80u) << "fits an 80-column terminal: " << done.out;
    }
  }
  // All the runs above share this folder, so one check covers the answers and the refusals alike.
  EXPECT_FALSE(fs::exists(dir / "xdg")) << "nothing written";
}

// A stored newer launcher runs at a start, never for "--version".
TEST(LauncherCommandLine, VersionNeverHandsOff) {
  test::TempDir dir;
  const test::TestKey test_key = test::read_key(VK_TEST_LAUNCHER_KEY);
  // The stored launcher is a script whose only effect is to write this file, so the file's
  // existence shows that it ran.
  const fs::path record = dir / "record";
  // 0.3.0 is newer than the running 0.1.2, which makes the bundle one to hand off to. It has to
  // lie below the folder that XDG_DATA_HOME names.
  test::store_bundle(dir / "xdg/com.tarvex.voskelin.launcher/launcher",
                     test::script_release(test_key, "0.3.0", "echo ran > '" + record.string() + "'\n"));
  auto done = run_without_display(dir.path(), {VK_TEST_LAUNCHER, "--version"});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "voskelin-launcher 0.1.2\n");
  EXPECT_FALSE(fs::exists(record)) << "the stored launcher ran";
  // Without an option the same launcher hands off to it.
  EXPECT_EQ(run_without_display(dir.path(), {VK_TEST_LAUNCHER}).status, 0);
  // This proves the stored bundle could run, so its silence under "--version" was not due to a
  // broken bundle. The script overwrites the file, so this does not count the runs.
  EXPECT_EQ(test::read_file(record), "ran\n");
}

}  // namespace
}  // namespace vk
