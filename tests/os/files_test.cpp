// The atomic whole-file write, the folder lock and open files.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "os/file.h"
#include "os/files.h"
#include "os/lock.h"
#include "tests/support/temp_dir.h"

namespace vk::os {
namespace {

namespace fs = std::filesystem;

TEST(Save, WritesNewFileAndReplacesOldOneWhole) {
  test::TempDir dir;
  ASSERT_TRUE(save(dir / "state.json", "first"));
  EXPECT_EQ(test::read_file(dir / "state.json"), "first");
  ASSERT_TRUE(save(dir / "state.json", "second, longer"));
  EXPECT_EQ(test::read_file(dir / "state.json"), "second, longer");
  ASSERT_TRUE(save(dir / "state.json", ""));
  EXPECT_EQ(test::read_file(dir / "state.json"), "");
  EXPECT_EQ(test::entries(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(Save, FolderThatDoesNotExistFailsAndCreatesNothing) {
  test::TempDir dir;
  auto r = save(dir / "missing" / "state.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No such file or directory");
  EXPECT_TRUE(test::entries(dir.path()).empty());
}

TEST(Save, FailedRenameLeavesOldContentAndNoTemporaryFile) {
  test::TempDir dir;
  // A folder in the target's place cannot be replaced by a file.
  fs::create_directory(dir / "target");
  test::write_file(dir / "target" / "inside", "old");
  auto r = save(dir / "target", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(test::entries(dir.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(test::read_file(dir / "target" / "inside"), "old");
}

TEST(Save, UnwritableFolderFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(save(dir / "a", "x"));
}

// Watches a folder with inotify and returns the names of the files created in it.
std::vector<std::string> created_during(const fs::path& dir, const std::function<void()>& action) {
  int fd = ::inotify_init1(IN_NONBLOCK);
  EXPECT_GE(fd, 0);
  ::inotify_add_watch(fd, dir.c_str(), IN_CREATE);
  action();
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      if (event->len) names.emplace_back(event->name);
      p += sizeof(inotify_event) + event->len;
    }
  }
  ::close(fd);
  return names;
}

TEST(Save, TemporaryFileIsNamedTmpAndSixLettersOrDigits) {
  test::TempDir dir;
  fs::create_directory(dir / "busy");
  test::write_file(dir / "busy" / "x", "");
  for (bool succeeds : {true, false}) {
    fs::path target = succeeds ? dir / "file" : dir / "busy";
    auto names = created_during(dir.path(), [&] { EXPECT_EQ(bool(save(target, "bytes")), succeeds); });
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\.tmp[A-Za-z0-9]{6})"))) << names[0];
    EXPECT_FALSE(fs::exists(dir / names[0])) << "left behind: " << names[0];
  }
}

TEST(Lock, SecondLockFailsAtOnceUntilTheFirstIsClosed) {
  test::TempDir dir;
  fs::path folder = dir / "games" / "stable";
  auto first = lock(folder);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(fs::exists(folder / "update.lock"));
  auto second = lock(folder);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Лаунчер уже занят");
  EXPECT_EQ(second.error().text(), "Лаунчер уже занят: Resource temporarily unavailable");
  first = std::unexpected(Error("released"));
  EXPECT_TRUE(lock(folder));
}

TEST(Lock, ExcludesAnotherProcess) {
  test::TempDir dir;
  auto held = lock(dir.path());
  ASSERT_TRUE(held);
  pid_t child = ::fork();
  if (child == 0) ::_exit(lock(dir.path()) ? 0 : 3);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(File, ReadWriteTruncateAndReadAt) {
  test::TempDir dir;
  auto file = File::open(dir / "q", File::Mode::read_write);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all(std::string_view("hello world")));
  EXPECT_EQ(*file->size(), 11u);
  ASSERT_TRUE(file->truncate(5));
  std::uint8_t buf[16];
  EXPECT_EQ(*file->read_at(buf, 1), 4u);
  EXPECT_EQ(std::string(buf, buf + 4), "ello");
  ASSERT_TRUE(file->sync());
  ASSERT_TRUE(file->close());
  // Opening for writing never truncates.
  auto again = File::open(dir / "q", File::Mode::read_write);
  EXPECT_EQ(*again->size(), 5u);
  auto missing = File::open(dir / "none", File::Mode::read);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory");
}

}  // namespace
}  // namespace vk::os
