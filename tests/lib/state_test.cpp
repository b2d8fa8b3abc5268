// The channel state file: loading, committing and rolling back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "lib/state.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// Exercises loading, committing and rolling back a channel's state through a real state.json in a
// new temporary folder for each case. Loads are compared with whole State values, and commits with
// the exact bytes on disk. Rollback is checked both in the object it changes and in the file,
// since the two must agree after a success and stay as they were after a failure.
TEST(State, MissingFileIsTheEmptyState) {
  test::TempDir dir;
  auto s = State::load(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, State{});
  // A folder that does not exist also loads without an error, so a channel can be read before
  // anything has created it.
  EXPECT_TRUE(State::load(dir / "no" / "such" / "folder"));
}

// Keys may come in any order, be null or be left out, and an unknown key is ignored. The array
// form is positional: current, previous, newest, so its null leaves previous unset. A repair
// suffix may be empty and a version may have four parts.
TEST(State, LoadsTheAcceptedForms) {
  struct Case {
    const char* text;
    State state;
  } cases[] = {
      {R"({"current":"1.2.0"})", {"1.2.0", {}, {}}},
      {R"({"current":null,"previous":null,"newest":null,"extra":[1,2]})", {}},
      {R"( {"newest":"1.3.0","previous":"1.2.0-repair-k3Xq9Z","current":"1.3.0"} )",
       {"1.3.0", "1.2.0-repair-k3Xq9Z", "1.3.0"}},
      {R"(["1.2.0-repair-",null,"1.2.0.7"])", {"1.2.0-repair-", {}, "1.2.0.7"}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "state.json", c.text);
    auto s = State::load(dir.path());
    ASSERT_TRUE(s) << c.text << ": " << s.error().text();
    EXPECT_EQ(*s, c.state) << c.text;
  }
}

// A repair suffix is accepted in current and previous but not in newest, which must be a plain
// version. The part count is checked before the numbers: "../1.2.0" splits at its dots into five
// pieces and has an unknown format, while "../1.2" gives four, an accepted count, and fails on its
// empty first piece.
TEST(State, RefusesDamagedFilesAndLeavesThemAlone) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: the JSON reader's message
  } cases[] = {
      {"", nullptr},
      {R"({"current":"1.2.0","current":"1.3.0"})", nullptr},
      {R"({"current":"1.2.0"} {})", nullptr},
      {R"({"current":1})", nullptr},
      {R"(["1.2.0",null])", nullptr},
      {R"("1.2.0")", nullptr},
      {R"({"current":"1.2.0-repair-a_b"})", "Некорректный каталог"},
      {R"({"previous":"1.2.0-repair-../x"})", "Некорректный каталог"},
      {R"({"current":"../1.2.0"})", "Неизвестный формат версии"},
      {R"({"current":"../1.2"})", "cannot parse integer from empty string"},
      {R"({"current":"1.2"})", "Неизвестный формат версии"},
      {R"({"previous":"1.2.0/x"})", "Некорректная версия"},
      {R"({"newest":"1.x.0"})", "Некорректная версия"},
      {R"({"newest":"1.2.0-repair-a"})", "Некорректная версия"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "state.json", c.text);
    auto s = State::load(dir.path());
    ASSERT_FALSE(s) << c.text;
    if (c.error) {
      EXPECT_EQ(s.error().text(), c.error) << c.text;
    } else {
      // Only the prefix is fixed here, so the reader's own wording may change.
      EXPECT_TRUE(s.error().text().starts_with("JSON: ")) << c.text << ": " << s.error().text();
    }
    EXPECT_EQ(test::read_file(dir / "state.json"), c.text);
  }
}

// Only a regular file of a sensible size is read: a named pipe would hang every operation.
TEST(State, UnreadableStateFileIsAnError) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> make;
    const char* error;  // after "read PATH: "
  } cases[] = {
      {"folder", [](const fs::path& f) { fs::create_directory(f); }, "not a regular file"},
      {"named pipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }, "not a regular file"},
      {"huge", [](const fs::path& f) { test::write_file(f, std::string(64 * 1024 + 1, ' ')); },
       "file larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    // An ASSERT inside a maker leaves only the lambda. If mkfifo failed, the load below would find
    // no file, return the empty state and fail the test there.
    c.make(dir / "state.json");
    auto s = State::load(dir.path());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().text(), "read " + (dir / "state.json").string() + ": " + c.error) << c.name;
  }
}

TEST(State, CommitWritesCompactKeysInOrder) {
  test::TempDir dir;
  ASSERT_TRUE((State{"1.0.0", {}, {}}).commit(dir.path()));
  // Unset values are written as null rather than left out, so the three keys are present even for
  // a first install.
  EXPECT_EQ(test::read_file(dir / "state.json"), R"({"current":"1.0.0","previous":null,"newest":null})");
  State full{"1.1.0-repair-abc123", "1.0.0", "1.1.0"};
  ASSERT_TRUE(full.commit(dir.path()));
  EXPECT_EQ(test::read_file(dir / "state.json"),
            R"({"current":"1.1.0-repair-abc123","previous":"1.0.0","newest":"1.1.0"})");
  EXPECT_EQ(*State::load(dir.path()), full);
  // Unlike load, commit needs the folder to exist and does not create it.
  EXPECT_FALSE((State{}).commit(dir / "missing"));
}

TEST(State, RollbackSwapsAndTwoRollbacksReturn) {
  test::TempDir dir;
  // Rollback requires the folder of the previous build, and the second rollback goes back to
  // 1.1.0, so both must exist. Newest stays 1.1.0 throughout.
  fs::create_directory(dir / "1.0.0");
  fs::create_directory(dir / "1.1.0");
  State s{"1.1.0", "1.0.0", "1.1.0"};
  ASSERT_TRUE(s.commit(dir.path()));
  ASSERT_TRUE(s.rollback(dir.path()));
  EXPECT_EQ(s, (State{"1.0.0", "1.1.0", "1.1.0"}));
  EXPECT_EQ(*State::load(dir.path()), s);
  ASSERT_TRUE(s.rollback(dir.path()));
  EXPECT_EQ(*State::load(dir.path()), (State{"1.1.0", "1.0.0", "1.1.0"}));
}

TEST(State, RollbackWithoutPreviousFolderChangesNothing) {
  // The first state names no previous build; the second names 1.0.0, whose folder is never
  // created. Both must give the same error.
  for (State s : {State{"1.1.0", {}, "1.1.0"}, State{"1.1.0", "1.0.0", "1.1.0"}}) {
    test::TempDir dir;
    fs::create_directory(dir / "1.1.0");
    ASSERT_TRUE(s.commit(dir.path()));
    std::string before = test::read_file(dir / "state.json");
    // Rollback changes the object it is called on, so s is kept as the value to compare with.
    State copy = s;
    auto r = copy.rollback(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Нет предыдущей версии");
    EXPECT_EQ(copy, s);
    EXPECT_EQ(test::read_file(dir / "state.json"), before);
  }
}

}  // namespace
}  // namespace vk
