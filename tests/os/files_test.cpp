// The atomic whole-file write, the folder lock and open files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "os/file.h"
#include "os/lock.h"
#include "os/whole_file.h"
#include "tests/support/child.h"
#include "tests/support/size_limit.h"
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
  EXPECT_EQ(r.error().text(), "open " + (dir / "missing").string() + ": No such file or directory");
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

// Saves as a user who is no superuser, so that a folder's permissions hold for root too.
std::string save_unprivileged(const fs::path& path, std::string_view bytes) {
  auto result = test::unprivileged([&] {
    auto saved = save(path, bytes);
    return saved ? std::string("saved") : saved.error().text();
  });
  return result.value_or("the child died");
}

TEST(Save, UnwritableFolderFails) {
  test::TempDir dir;
  test::hand_over(dir.path());
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const std::string error = save_unprivileged(dir / "a", "x");
  EXPECT_TRUE(error.starts_with("create " + (dir / ".tmp").string())) << error;
  EXPECT_TRUE(error.ends_with(": Permission denied")) << error;
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_TRUE(test::entries(dir.path()).empty());
}

// A save that cannot write all its bytes (a full disk, a file size limit) leaves the old file
// and no temporary file; so does the 0600 file of create_private.
TEST(Save, WriteFailuresLeaveTheOldFileAndNoTemporary) {
  for (std::uint64_t limit : {0, 10}) {
    SCOPED_TRACE(limit);
    test::TempDir dir;
    test::write_file(dir / "state.json", "old");
    Result<void> saved, created;
    {
      test::SizeLimit limited(limit);
      saved = save(dir / "state.json", std::string(100, 'n'));
      created = create_private(dir / "key", std::string(100, 'k'));
    }
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().text().starts_with("write " + (dir / ".tmp").string())) << saved.error().text();
    EXPECT_TRUE(saved.error().text().ends_with(": File too large")) << saved.error().text();
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text(), "write " + (dir / "key").string() + ": File too large");
    EXPECT_EQ(test::read_file(dir / "state.json"), "old");
    EXPECT_EQ(test::entries(dir.path()), std::vector<std::string>{"state.json"});
  }
}

// A folder whose entries can be changed but that cannot be opened itself, so that it cannot be
// flushed (write and search rights only). What save reports must be what happened: replaced and
// success, or untouched and an error.
TEST(Save, OutcomeMatchesTheDiskWhenTheFolderCannotBeFlushed) {
  test::TempDir dir;
  fs::path folder = dir / "channel";
  test::write_file(folder / "state.json", "old");
  test::hand_over(dir.path());
  fs::permissions(folder, fs::perms::owner_write | fs::perms::owner_exec);
  std::string result = save_unprivileged(folder / "state.json", "new");
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(test::read_file(folder / "state.json"), result == "saved" ? "new" : "old") << result;
  EXPECT_EQ(test::entries(folder), std::vector<std::string>{"state.json"});
}

TEST(ReadFile, OnlyRegularFilesUpToTheLimit) {
  test::TempDir dir;
  test::write_file(dir / "four", "1234");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::size_t limit;
    const char* expected;  // the content, or the error; PATH stands for the file
    bool read;
  } cases[] = {
      {"four", 4, "1234", true},
      {"four", 3, "read PATH: file larger than 3 bytes", false},
      {"folder", 100, "read PATH: not a regular file", false},
      {"pipe", 100, "read PATH: not a regular file", false},  // without a writer, and without waiting for one
      {"none", 100, "open PATH: No such file or directory", false},
  };
  for (const Case& c : cases) {
    auto text = read_file(dir / c.name, c.limit);
    ASSERT_EQ(text.has_value(), c.read) << c.name;
    EXPECT_EQ(c.read ? *text : text.error().text(), test::with_path(c.expected, "PATH", dir / c.name)) << c.name;
  }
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
  EXPECT_EQ(second.error().text(), "Лаунчер уже занят: lock " + (folder / "update.lock").string() +
                                       ": Resource temporarily unavailable");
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

// Whatever is at "update.lock" is never followed, truncated or waited on.
TEST(Lock, OpensTheLockFileWithoutFollowingOrTruncatingIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& outside)> plant;
    const char* error;  // nullptr: locked; PATH stands for the lock file
  } cases[] = {
      {"lock file with content", [](const fs::path& f, const fs::path&) { test::write_file(f / "update.lock", "kept"); },
       nullptr},
      {"link to a file", [](const fs::path& f, const fs::path& o) { fs::create_symlink(o, f / "update.lock"); },
       "open PATH: Too many levels of symbolic links"},
      {"named pipe", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo((f / "update.lock").c_str(), 0644), 0); },
       "open PATH: No such device or address"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    fs::path folder = dir / "games" / "stable";
    fs::create_directories(folder);
    test::write_file(dir / "outside", "the user's file");
    c.plant(folder, dir / "outside");
    auto held = lock(folder);
    if (c.error == nullptr) {
      EXPECT_TRUE(held) << c.name << ": " << held.error().text();
      EXPECT_EQ(test::read_file(folder / "update.lock"), "kept") << c.name;
    } else {
      ASSERT_FALSE(held) << c.name;
      EXPECT_EQ(held.error().text(), test::with_path(c.error, "PATH", folder / "update.lock")) << c.name;
    }
    EXPECT_EQ(test::read_file(dir / "outside"), "the user's file") << c.name;
  }
}

// Temporary files of save left by a process that ended go when the folder is locked; nothing
// else does, and nothing goes while someone else holds the lock (their save may be running).
TEST(Lock, RemovesTheTemporaryFilesOfInterruptedSaves) {
  test::TempDir dir;
  fs::path folder = dir / "stable";
  const std::vector<std::string> stale = {".tmpAbC123", ".tmp000000", ".tmpzzzzzz"};
  const std::vector<std::string> kept = {".tmp12345", ".tmp1234567", ".tmpAB-DEF", "a.tmpABCDEF", "state.json"};
  for (const auto& name : stale) test::write_file(folder / name, "partial");
  for (const auto& name : kept) test::write_file(folder / name, "kept");
  test::write_file(dir / "outside", "the user's file");
  fs::create_symlink(dir / "outside", folder / ".tmpLINK00");
  fs::create_directory(folder / ".tmpFOLDER");
  {
    auto other = lock(dir / "other");
    ASSERT_TRUE(other);
  }
  auto first = lock(folder);
  ASSERT_TRUE(first) << first.error().text();
  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), {".tmpFOLDER", ".tmpLINK00", "update.lock"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(test::entries(folder), expected);
  EXPECT_EQ(test::read_file(dir / "outside"), "the user's file");

  test::write_file(folder / ".tmpBUSY00", "being written");
  EXPECT_FALSE(lock(folder));
  EXPECT_TRUE(fs::exists(folder / ".tmpBUSY00"));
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
  EXPECT_EQ(missing.error().text(), "open " + (dir / "none").string() + ": No such file or directory");
  EXPECT_EQ(missing.error().kind(), Error::Kind::missing);
}

// Until the file system's clock has passed `stamp` (a change time): each change after it is stamped
// later. Waits for that to be seen on a file of its own, not for a time.
void pass(const fs::path& probe, std::int64_t stamp) {
  for (;;) {
    auto file = File::open(probe, File::Mode::read_write);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all(std::string_view("x")));
    if (file->identity()->changed > stamp) return;
  }
}

TEST(File, IdentityIsWhatTheSystemSaysAndMovesWithEveryWriteLinkAndMode) {
  test::TempDir dir;
  test::write_file(dir / "f", "12345");
  auto identity = [&](const fs::path& path) {
    auto file = File::open(path, File::Mode::read);
    EXPECT_TRUE(file);
    return *file->identity();
  };
  const Identity first = identity(dir / "f");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(first.size, 5u);
  EXPECT_EQ(first.modified, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
  EXPECT_EQ(first.changed, st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec);
  EXPECT_EQ(first.device, st.st_dev);
  std::uint64_t inode = 0;
  for (int i = 7; i >= 0; --i) inode = inode << 8 | first.id[i];
  EXPECT_EQ(inode, st.st_ino);
  EXPECT_EQ(identity(dir / "f"), first);

  // Each change is made once the clock has passed the last one.
  Identity last = first;
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"mode", [&] { fs::permissions(dir / "f", fs::perms::owner_read); }},
      {"another name", [&] { fs::create_hard_link(dir / "f", dir / "g"); }},
      {"a name less", [&] { fs::remove(dir / "g"); }},
      {"the time set back", [&] {
         const timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
       }},
  };
  for (const auto& [name, change] : changes) {
    pass(dir / "probe", last.changed);
    change();
    const Identity now = identity(dir / "f");
    EXPECT_GT(now.changed, last.changed) << name;
    EXPECT_EQ(now.modified, first.modified) << name;
    EXPECT_EQ(now.id, first.id) << name;
    last = now;
  }
  // Another file of the same size and times is another file.
  test::write_file(dir / "h", "abcde");
  EXPECT_NE(identity(dir / "h").id, first.id);
  EXPECT_EQ(identity(dir / "h").device, first.device);
}

}  // namespace
}  // namespace vk::os
