// Errors, hexadecimal, version numbers, digests and Unicode helpers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/digest.h"
#include "base/error.h"
#include "base/hex.h"
#include "base/text.h"
#include "base/version.h"

namespace vk {
namespace {

// Pins down the small value types and text helpers that other code builds on: errors with their
// causes, the early-return macro, hexadecimal, versions, SHA-256 and Unicode text. Most tests are
// tables of an input and its exact result, and refusals are compared by their full message, so
// rewording one fails here. Errors carry two things through every layer that wraps them, the
// joined text and the kind, and the macro tests check that both survive an early return.
TEST(Error, TextJoinsMessageAndCauses) {
  Error inner("No such file or directory");
  Error outer("Не удалось запустить игру", Error("spawn", inner));
  EXPECT_EQ(outer.message(), "Не удалось запустить игру");
  EXPECT_EQ(outer.text(), "Не удалось запустить игру: spawn: No such file or directory");
  EXPECT_EQ(inner.text(), "No such file or directory");
}

TEST(Error, FramesKeepTheKindOfTheirCause) {
  Error missing("No such file or directory", Error::Kind::missing);
  // Neither wrapper names a kind, so missing has to travel up through two levels. An error with
  // neither a kind nor a cause is other.
  EXPECT_EQ(Error("Нет файла a", Error("open /g/a", missing)).kind(), Error::Kind::missing);
  EXPECT_EQ(Error("На паузе", Error::Kind::paused).kind(), Error::Kind::paused);
  EXPECT_EQ(Error("Повреждён файл a").kind(), Error::Kind::other);
}

// Two values taken in turn, one declared and one assigned, each of them evaluated once; the
// first error is passed on with its kind, and what follows it is not reached.
Result<std::string> joined(Result<std::unique_ptr<std::string>> first, Result<std::string> second, int& calls) {
  auto take = [&](Result<std::string> r) {
    ++calls;
    return r;
  };
  // A unique_ptr cannot be copied, so this compiles only while the macro moves the value out of
  // the Result.
  VK_TRY_ASSIGN(std::unique_ptr<std::string> head, std::move(first));
  // If the macro declared a new variable instead of assigning to this one, "unset" would show up
  // in the returned text.
  std::string tail = "unset";
  VK_TRY_ASSIGN(tail, take(std::move(second)));
  return *head + tail;
}

TEST(Error, TryAssignDeclaresOrAssignsOrPassesTheErrorOn) {
  // One counter runs through all three calls: 1 after the success, still 1 after the first value
  // failed, and 2 once the second was evaluated and failed.
  int calls = 0;
  EXPECT_EQ(joined(std::make_unique<std::string>("a"), "b", calls), "ab");
  EXPECT_EQ(calls, 1);
  auto missing = joined(std::unexpected(Error("open a", Error::Kind::missing)), "b", calls);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open a");
  EXPECT_EQ(missing.error().kind(), Error::Kind::missing);
  EXPECT_EQ(calls, 1);
  auto second = joined(std::make_unique<std::string>("a"), fail("read b", Error("short")), calls);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "read b: short");
  EXPECT_EQ(calls, 2);
}

TEST(Hex, DecodesBothCasesAndEncodesLowercase) {
  auto bytes = hex::decode("00ff7Fa0");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0x00, 0xff, 0x7f, 0xa0}));
  EXPECT_EQ(hex::encode(*bytes), "00ff7fa0");
  EXPECT_TRUE(hex::decode("")->empty());
}

// Positions count characters from zero, not decoded bytes: in "0g" the bad one is at 1. "00 1" has
// an even length, so it gets past the length check and fails on the space at 2.
TEST(Hex, RefusesOddLengthAndForeignCharacters) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"abc", "Odd number of digits"},
      {"zz", "Invalid character 'z' at position 0"},
      {"0g", "Invalid character 'g' at position 1"},
      {"00 1", "Invalid character ' ' at position 2"},
  };
  for (const auto& c : cases) {
    auto r = hex::decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

// A missing fourth part reads as 0, which makes 1.2.3 equal to 1.2.3.0. Parts compare as numbers
// from the left, so 1.10.0 is above 1.9.7, and a larger first part wins even over 4294967295, the
// largest 32-bit value, in the second.
TEST(Version, ReadsThreeOrFourParts) {
  EXPECT_EQ(number("1.2.3")->parts, (std::array<std::uint32_t, 4>{1, 2, 3, 0}));
  EXPECT_EQ(number("01.002.3.4294967295")->parts, (std::array<std::uint32_t, 4>{1, 2, 3, 4294967295u}));
  EXPECT_EQ(*number("1.2.3"), *number("1.2.3.0"));
  EXPECT_GT(*number("1.10.0"), *number("1.9.7"));
  EXPECT_LT(*number("1.2.3"), *number("1.2.3.1"));
  EXPECT_GT(*number("2.0.0"), *number("1.4294967295.0"));
  // Exactly 32 bytes is still a version text.
  EXPECT_TRUE(number("0000000001.0000000002.0000000003"));
}

// Length and number of parts are judged before any digit is read: fewer than three parts, more
// than four or over 32 bytes is an unknown format. "1.2.3." passes that step, as its trailing dot
// makes an empty fourth part, and fails only when that part is read.
TEST(Version, RefusesEveryMalformedText) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"1.2", "Неизвестный формат версии"},
      {"1.2.3.4.5", "Неизвестный формат версии"},
      {"", "Неизвестный формат версии"},
      {"0000000001.0000000002.00000000003", "Неизвестный формат версии"},  // 33 bytes
      {"1.2.x", "Некорректная версия"},
      {"v1.2.3", "Некорректная версия"},
      {"+1.2.3", "Некорректная версия"},
      {" 1.2.3", "Некорректная версия"},
      {"1.2.3 ", "Некорректная версия"},
      {"1.-2.3", "Некорректная версия"},
      {"1..3", "cannot parse integer from empty string"},
      {"1.2.3.", "cannot parse integer from empty string"},
      {"4294967296.0.0", "number too large to fit in target type"},
      {"1.99999999999999999999.0", "number too large to fit in target type"},
      // The parts are read from the left: the first bad part decides.
      {"1.x.99999999999", "Некорректная версия"},
      {"99999999999.x.1", "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto r = number(c.text);
    // The quotes make leading and trailing spaces visible in a failure message.
    ASSERT_FALSE(r) << '"' << c.text << '"';
    EXPECT_EQ(r.error().text(), c.error) << '"' << c.text << '"';
  }
}

TEST(Digest, KnownValuesInLowercase) {
  EXPECT_EQ(digest(std::string_view{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // How the input is split between updates must not affect the digest: "a" then "bc" equals "abc"
  // in one piece.
  Sha256 streamed;
  streamed.update(std::string_view("a"));
  streamed.update(std::string_view("bc"));
  EXPECT_EQ(streamed.finish(), digest(std::string_view("abc")));
  // After finish the object starts over.
  EXPECT_EQ(streamed.finish(), digest(std::string_view{}));
}

TEST(Text, UnicodeLowerCasing) {
  EXPECT_EQ(unicode_lower("Data/A.PAK"), "data/a.pak");
  EXPECT_EQ(unicode_lower("Ä.pak"), "ä.pak");
  EXPECT_EQ(unicode_lower("Игра.pak"), "игра.pak");
  // Both sides go through the function, so this checks that the two spellings meet in one form,
  // not which form that is.
  EXPECT_EQ(unicode_lower("ΣΟΦΊΑ"), unicode_lower("σοφία"));
}

// The refused sequences are ones a loose decoder would accept: C0 AF is a two-byte spelling of
// '/', ED A0 80 would be U+D800, and F4 90 80 80 would be U+110000, one past the last code point.
TEST(Text, Utf8Check) {
  EXPECT_TRUE(is_utf8("plain"));
  EXPECT_TRUE(is_utf8("Воскелин ✓ 😀"));
  EXPECT_FALSE(is_utf8("\xff"));
  EXPECT_FALSE(is_utf8("\xc3"));              // cut short
  EXPECT_FALSE(is_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_utf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
}

// A line may fill the width exactly, as "one two" does with 7. The indent of continuation lines
// counts towards the width: "  cc dd" is 2 + 5 = 7. A word longer than the width gets a line of
// its own and passes the limit. "Загружаем файлы" fits in 15 because letters are counted, though
// it takes 29 bytes.
TEST(Text, WrapBreaksBetweenWordsByColumns) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width, indent;
    std::string wrapped;
  } cases[] = {
      {"fits", "one two", 7, 0, "one two"},
      {"breaks before the word that passes", "one two three", 7, 0, "one two\nthree"},
      {"line breaks are spaces", "one\ntwo  three", 20, 0, "one two three"},
      {"a paragraph break stays", "one\n\ntwo", 20, 0, "one\n\ntwo"},
      {"indented continuation", "aa bb cc dd", 7, 2, "aa bb\n  cc dd"},
      {"a long word stays whole", "a verylongword b", 5, 0, "a\nverylongword\nb"},
      {"Cyrillic counts by letters", "Загружаем файлы игры", 15, 0, "Загружаем файлы\nигры"},
      {"empty", "", 10, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap(c.text, c.width, c.indent), c.wrapped) << c.name;
  // Eight letters, a space and the check mark make 10 columns out of 20 bytes.
  EXPECT_EQ(columns("Воскелин ✓"), 10u);
}

}  // namespace
}  // namespace vk
