// What the launcher keeps in a channel folder, measured and removed: real files, hard links,
// read-only builds, and entries that are not the launcher's.
#include "lib/channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/release.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// A channel folder with two builds that share one file (a hard link), their documents, a staged
// release and the state file, beside the lock and entries of someone else.
class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "state.json", kState);
    write_file(dir / "update.lock", "");
    write_file(dir / "1.0.0" / "voskelin.x86_64", std::string(1000, 'a'));
    write_file(dir / "1.0.0" / "data" / "world.pak", std::string(20000, 'w'));
    write_file(dir / "1.0.0.json", std::string(50, 'j'));
    fs::create_directories(dir / "1.1.0-repair-k3Xq9Z" / "data");
    fs::create_hard_link(dir / "1.0.0" / "data" / "world.pak", dir / "1.1.0-repair-k3Xq9Z" / "data" / "world.pak");
    write_file(dir / "1.1.0-repair-k3Xq9Z" / "voskelin.x86_64", std::string(3000, 'b'));
    write_file(dir / "1.1.0-repair-k3Xq9Z.json", std::string(60, 'j'));
    write_file(dir / "staging.sha256", std::string(64, '0'));
    write_file(dir / ".1.2.0.partial" / "data" / "world.pak", std::string(400, 'p'));
    // Not the launcher's: a link out of a build (never followed), the player's own files.
    write_file(outside / "big", std::string(100000, 'o'));
    fs::create_symlink(outside / "big", dir / "1.0.0" / "link");
    write_file(dir / "notes.txt", std::string(999, 'n'));
    write_file(dir / "screenshots" / "1.png", std::string(777, 's'));
    write_file(dir / ".hidden.partial", "x");
    // Named like the launcher's, but neither the state file nor a stored document names them.
    write_file(dir / "1.2.3" / "notes.txt", "the player's");
    write_file(dir / "4.5.6.json", "{\"the player's\":1}");
    write_file(dir / "2.0.0" / "a", "the player's");
    write_file(dir / "2.0.0.json", document("2.1.0"));
    // What an install cut off left: a build with its document, a document without its build.
    write_file(dir / "0.9.5" / "voskelin.x86_64", std::string(500, 'c'));
    write_file(dir / "0.9.5.json", document("0.9.5"));
    write_file(dir / "0.9.0.json", document("0.9.0"));
  }

  static std::string document(const std::string& version) {
    return Release{"linux", "stable", version, "", "", {}}.write();
  }
  static constexpr std::string_view kState =
      R"({"current":"1.1.0-repair-k3Xq9Z","previous":"1.0.0","newest":"1.1.0"})";

  // The builds as installed: files and folders read-only.
  void read_only() {
    for (const char* build : {"1.0.0", "1.1.0-repair-k3Xq9Z"}) {
      for (const auto& entry : fs::recursive_directory_iterator(dir / build)) {
        if (!entry.is_symlink()) fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0555) : fs::perms(0444));
      }
      fs::permissions(dir / build, fs::perms(0555));
    }
  }

  test::TempDir temp;
  fs::path dir = temp / "games" / "stable";
  fs::path outside = temp / "outside";
};

TEST_F(Channel, SizeCountsTheLaunchersFilesEachOnce) {
  auto size = channel_size(dir);
  ASSERT_TRUE(size) << size.error().text();
  EXPECT_EQ(*size, kState.size() + 1000 + 20000 + 50 + 3000 + 60 + 64 + 400 + 500 + document("0.9.5").size() +
                       document("0.9.0").size());
}

TEST_F(Channel, RemovalLeavesOnlyWhatIsNotTheLaunchers) {
  read_only();
  test::hand_over(temp.path());
  auto error = test::unprivileged([&] {
    auto removed = remove_channel(dir);
    return removed ? std::string() : removed.error().text();
  });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "");
  EXPECT_EQ(test::entries(dir), (std::vector<std::string>{".hidden.partial", "1.2.3", "2.0.0", "2.0.0.json",
                                                          "4.5.6.json", "notes.txt", "screenshots", "update.lock"}));
  EXPECT_EQ(test::read_file(outside / "big").size(), 100000u) << "a link is removed, not followed";
  EXPECT_EQ(channel_size(dir).value(), 0u);
  EXPECT_TRUE(remove_channel(dir)) << "nothing left to remove is no error";
}

// A build folder that its user may not change: everything else goes, the state file stays so
// that the install is still on record, and the error names what could not be removed.
TEST_F(Channel, WhatCannotBeRemovedIsAnErrorAndTheRestStaysRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can make a folder its user cannot change";
  write_file(dir / "1.1.0-repair-k3Xq9Z" / "kept" / "file", "k");
  test::hand_over(temp.path());
  ASSERT_EQ(::lchown((dir / "1.1.0-repair-k3Xq9Z" / "kept").c_str(), 0, 0), 0);
  auto error = test::unprivileged([&] {
    auto removed = remove_channel(dir);
    return removed ? std::string() : removed.error().text();
  });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "Не удалось удалить игру: remove " + (dir / "1.1.0-repair-k3Xq9Z").string() +
                        ": Permission denied");
  EXPECT_EQ(test::entries(dir),
            (std::vector<std::string>{".hidden.partial", "1.1.0-repair-k3Xq9Z", "1.2.3", "2.0.0", "2.0.0.json",
                                      "4.5.6.json", "notes.txt", "screenshots", "state.json", "update.lock"}));
  EXPECT_EQ(test::entries(dir / "1.1.0-repair-k3Xq9Z"), std::vector<std::string>{"kept"});
}

// A link in place of the channel folder leads to a folder of someone else's: nothing there is
// measured or removed.
TEST_F(Channel, ALinkInPlaceOfTheFolderIsRefused) {
  fs::rename(dir, outside / "player");
  fs::create_directory_symlink(outside / "player", dir);
  auto removed = remove_channel(dir);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(),
            "Не удалось удалить игру: " + dir.string() + " is a link, not the launcher's own folder");
  EXPECT_TRUE(fs::exists(outside / "player" / "1.0.0" / "voskelin.x86_64"));
  EXPECT_TRUE(fs::exists(outside / "player" / "state.json"));
}

}  // namespace
}  // namespace vk
