// The usage store: reading every kind of damaged file as "off" without touching it, the exact
// written form, the atomic write and the consent switch.
#include "usage/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vk::usage {
namespace {

namespace fs = std::filesystem;

// Checks the usage file through its four operations: load and save, which the tests call under
// store_lock, and enabled and opt_in, which they call without it. The text helpers build the
// expected JSON by hand, so reading and writing are each compared with fixed bytes and not just
// with one another. A file that cannot be read as a record means statistics are off, and only
// opt_in may then replace or delete it. Each test has its own folder, where no store exists at
// first.
constexpr std::string_view kClient = "00112233445566778899aabbccddeeff";

// The extra text goes just before the closing brace and must bring its own leading comma. The
// default adds a label, an empty string leaves it out, and a broken label can be passed to make a
// damaged message.
std::string message_text(std::string_view extra = R"(,"label":"crash")") {
  return std::string(R"({"client":"00112233445566778899aabbccddeeff","id":"ffeeddccbbaa99887766554433221100",)") +
         R"("at":1700000000,"kind":"play_error","os":"linux","version":"1.2.3","elapsed":12,"amount":0)" +
         std::string(extra) + "}";
}

// Takes messages already joined by commas; an empty string gives an empty pending list.
std::string record_text(std::string_view messages) {
  return std::string(R"({"client":")") + std::string(kClient) + R"(","pending":[)" + std::string(messages) + "]}";
}

// Both checks are needed: the character search alone would accept an empty string.
bool is_code(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class StoreTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path store = dir / "usage.json";
};

TEST_F(StoreTest, DamagedFilesReadAsOffAndStayUntouched) {
  std::string padded = record_text("");
  padded.resize(65537, ' ');  // valid JSON, one byte over the limit
  // The message rows leave the outer record intact and spoil one thing inside it, so a single bad
  // message must make the whole file unreadable, not just be skipped.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"over 65536 bytes", padded},
      {"not JSON", "{\"client\":"},
      {"empty", ""},
      {"an array", "[]"},
      {"no client", R"({"pending":[]})"},
      {"no pending", R"({"client":"00112233445566778899aabbccddeeff"})"},
      {"client not a string", R"({"client":7,"pending":[]})"},
      {"pending not an array", R"({"client":"x","pending":{}})"},
      {"a repeated key", R"({"client":"a","client":"b","pending":[]})"},
      {"message without amount", record_text(R"({"client":"c","id":"i","at":1,"kind":"k","os":"o","version":"","elapsed":0})")},
      {"negative at", record_text(R"({"client":"c","id":"i","at":-1,"kind":"k","os":"o","version":"","elapsed":0,"amount":0})")},
      {"fractional elapsed", record_text(R"({"client":"c","id":"i","at":1,"kind":"k","os":"o","version":"","elapsed":1.5,"amount":0})")},
      {"label not a string", record_text(message_text(R"(,"label":3)"))},
      {"message not an object", record_text("[]")},
  };
  for (const auto& c : cases) {
    test::write_file(store, c.text);
    {
      std::lock_guard guard(store_lock());
      EXPECT_FALSE(load(store).has_value()) << c.name;
    }
    EXPECT_FALSE(enabled(store)) << c.name;
    // The bytes are compared after both load and enabled, so neither may repair or delete the
    // file.
    EXPECT_EQ(test::read_file(store), c.text) << c.name;
  }
  // Not a regular file at all.
  fs::remove(store);
  fs::create_directory(store);
  EXPECT_FALSE(enabled(store));
  EXPECT_TRUE(fs::is_directory(store));
}

TEST_F(StoreTest, ReadsValidFilesUpToTheLimit) {
  // Exactly 65,536 bytes is still read; a missing label reads as empty; unknown keys are ignored.
  std::string text = record_text(message_text("") + "," + message_text(R"(,"label":"crash","extra":[1])")).insert(1, R"("more":{},)");
  // Trailing spaces keep the JSON valid while bringing it to the exact limit; the damaged case
  // above is one byte longer.
  text.resize(65536, ' ');
  test::write_file(store, text);
  std::lock_guard guard(store_lock());
  auto record = load(store);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->client, kClient);
  ASSERT_EQ(record->pending.size(), 2u);
  Message expected{std::string(kClient), "ffeeddccbbaa99887766554433221100", 1700000000, "play_error", "linux",
                   "1.2.3", 12, 0, ""};
  EXPECT_EQ(record->pending[0], expected);
  expected.label = "crash";
  EXPECT_EQ(record->pending[1], expected);
}

TEST_F(StoreTest, WritesCompactJsonInKeyOrderWithoutAnEmptyLabel) {
  Message with{std::string(kClient), "ffeeddccbbaa99887766554433221100", 1700000000, "play_error", "linux", "1.2.3",
               12, 0, "crash"};
  Message without = with;
  without.label.clear();
  Record record{std::string(kClient), {without, with}};
  std::lock_guard guard(store_lock());
  // Neither folder exists yet, so save has to create the missing parents.
  ASSERT_TRUE(save(dir / "new" / "folder" / "usage.json", record).has_value());
  EXPECT_EQ(test::read_file(dir / "new" / "folder" / "usage.json"),
            record_text(message_text("") + "," + message_text()));
  EXPECT_EQ(load(dir / "new" / "folder" / "usage.json"), record);
  // Nothing else may remain beside the store, which shows that the temporary file was renamed and
  // not copied.
  EXPECT_EQ(test::entries(dir / "new" / "folder"), std::vector<std::string>{"usage.json"});
}

TEST_F(StoreTest, FailedSaveKeepsTheOldFileAndLeavesNoTemporaryFile) {
  // A folder in the store's place: the rename over it fails after the temporary file was written.
  fs::create_directories(store / "inside");
  std::lock_guard guard(store_lock());
  auto saved = save(store, Record{std::string(kClient), {}});
  ASSERT_FALSE(saved.has_value());
  EXPECT_FALSE(saved.error().text().empty());
  EXPECT_TRUE(fs::is_directory(store / "inside"));
  EXPECT_EQ(test::entries(dir.path()), std::vector<std::string>{"usage.json"});
}

TEST_F(StoreTest, SwitchingOnKeepsAnExistingRecordAndReplacesADamagedOne) {
  ASSERT_TRUE(opt_in(store, true).has_value());
  std::string client;
  {
    std::lock_guard guard(store_lock());
    auto record = load(store);
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(is_code(record->client)) << record->client;
    EXPECT_TRUE(record->pending.empty());
    client = record->client;
    // A queued message makes the record differ from a fresh one, so a second opt_in that started
    // over would show up in the byte comparison.
    record->pending.push_back(Message{client, "ffeeddccbbaa99887766554433221100", 1, "play", "linux", "1", 0, 0, ""});
    ASSERT_TRUE(save(store, *record).has_value());
  }
  std::string queued = test::read_file(store);
  ASSERT_TRUE(opt_in(store, true).has_value());
  EXPECT_EQ(test::read_file(store), queued);
  EXPECT_TRUE(enabled(store));

  // Oversized: off, then switching on writes a fresh record with a new code.
  std::string big(70000, ' ');
  test::write_file(store, big);
  EXPECT_FALSE(enabled(store));
  ASSERT_TRUE(opt_in(store, true).has_value());
  std::lock_guard guard(store_lock());
  auto fresh = load(store);
  ASSERT_TRUE(fresh.has_value());
  // The old code cannot be recovered from a damaged file, so a new one is made and the queue
  // starts empty.
  EXPECT_NE(fresh->client, client);
  EXPECT_TRUE(fresh->pending.empty());
}

TEST_F(StoreTest, SwitchingOffDeletesTheFileAndForgetsTheCode) {
  ASSERT_TRUE(opt_in(store, false).has_value());  // already off: nothing happens
  EXPECT_FALSE(fs::exists(store));
  ASSERT_TRUE(opt_in(store, true).has_value());
  std::string first = test::read_file(store);
  ASSERT_TRUE(opt_in(store, false).has_value());
  EXPECT_FALSE(fs::exists(store));
  EXPECT_FALSE(enabled(store));
  ASSERT_TRUE(opt_in(store, true).has_value());
  // Both files have an empty queue, so the client code is the part that can differ: switching off
  // and on must not bring the old one back.
  EXPECT_NE(test::read_file(store), first);

  // A damaged file is deleted too: off means no file at all.
  test::write_file(store, "damaged");
  ASSERT_TRUE(opt_in(store, false).has_value());
  EXPECT_FALSE(fs::exists(store));
  // A dangling link in the store's place is removed, not followed.
  fs::create_symlink(dir / "nowhere", store);
  ASSERT_TRUE(opt_in(store, false).has_value());
  // symlink_status looks at the link itself. A plain exists would follow it to the missing target
  // and report false even if the link were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(store)));
}

TEST_F(StoreTest, FailuresAreReturnedAndLeaveTheLockUsable) {
  // A non-empty folder in the store's place cannot be replaced nor deleted.
  fs::create_directories(store / "inside");
  auto on = opt_in(store, true);
  ASSERT_FALSE(on.has_value());
  auto off = opt_in(store, false);
  ASSERT_FALSE(off.has_value());
  EXPECT_FALSE(off.error().text().empty());
  EXPECT_TRUE(fs::is_directory(store / "inside"));
  // The lock was released by both failures.
  EXPECT_FALSE(enabled(store));
  // A successful try_lock takes the lock, so it has to be given back on the next line.
  EXPECT_TRUE(store_lock().try_lock());
  store_lock().unlock();
}

}  // namespace
}  // namespace vk::usage
