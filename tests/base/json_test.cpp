// Strict JSON reading and the typed object reader.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "base/text.h"
#include "tests/support/memory_limit.h"
#include "tests/support/strict_json.h"

namespace vk {
namespace {

TEST(Json, ParsesDocumentsWithSurroundingWhitespace) {
  // Whitespace is allowed on both sides of the one value, and the non-ASCII letter must come
  // through byte for byte.
  auto v = json::parse(" \n{\"a\":[1,{\"b\":null}],\"c\":\"Ж\"}\t\r\n");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((*v)["c"], "Ж");
  EXPECT_TRUE((*v)["a"][1]["b"].is_null());
}

// Takes in every piece of a document and keeps none.
class Ignore : public json::Events {
 public:
  // In nlohmann's event interface, returning true asks the parser to go on, so these handlers
  // never end a read early; only parse_error returns false.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool key(string_t&) override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

TEST(Json, TreeAndStreamingReadersKeepTheStrictRulesWithTheSameMessages) {
  // Both readers are wrapped to one signature, text in and Result<void> out, so a single table of
  // cases can drive them and any difference in wording shows up as a failure.
  const std::pair<const char*, std::function<Result<void>(std::string_view)>> readers[] = {
      {"tree", [](std::string_view text) -> Result<void> {
         auto value = json::parse(text);
         // Only the error is passed on; a parsed tree is dropped, since the streaming reader has
         // none to compare it with.
         if (!value) return std::unexpected(value.error());
         return {};
       }},
      {"streaming", [](std::string_view text) {
         Ignore events;
         return json::read(text, events);
       }},
  };
  for (const auto& [reader, read] : readers) {
    for (const auto& c : test::strict_json_cases()) {
      auto outcome = read(c.text);
      // An empty expected error marks a document that must be accepted. The message after
      // EXPECT_TRUE is evaluated only on failure, so error() is not called on a success.
      if (c.error.empty()) {
        EXPECT_TRUE(outcome) << reader << ", " << c.name << ": " << outcome.error().text();
      } else {
        ASSERT_FALSE(outcome) << reader << ", " << c.name;
        EXPECT_EQ(outcome.error().text(), c.error) << reader << ", " << c.name;
        // The message must be valid UTF-8 whatever bytes the input held.
        EXPECT_TRUE(is_utf8(outcome.error().text())) << reader << ", " << c.name;
      }
    }
  }
}

TEST(Json, RefusesTrailingContentAndSyntaxErrorsWithPosition) {
  // The three texts have content after a complete value, a member without a value and a comma
  // before the closing bracket. Only the start of the message is compared, so the column and the
  // parser's own wording may vary.
  for (const char* text : {"[1] 2", "{\"a\":}", "[1,]"}) {
    auto v = json::parse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_TRUE(v.error().text().starts_with("JSON: parse error at line 1, column ")) << v.error().text();
  }
}

using test::repeat;

constexpr std::size_t MiB = 1 << 20;

TEST(Json, ManyKeysInOneObjectKeepTheirOrderAndTheRepeatedOneIsFound) {
  std::string text = "{";
  // The object stays open and ends in a comma, so each parse below can append its own last member.
  for (int i = 0; i < 200'000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  auto v = json::parse(text + "\"last\":1}");
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->size(), 200'001u);
  std::size_t i = 0;
  for (const auto& [key, value] : v->items()) {
    if (i < 200'000) {
      ASSERT_EQ(key, fmt::format("k{}", i));
      ASSERT_EQ(value, i);
    }
    ++i;
  }
  // Each name already occurs in the text, so the appended member is its second use: k0 comes back
  // 200,000 members later, k199999 right after itself.
  for (const char* repeated : {"k0", "k15", "k16", "k199999"}) {
    auto again = json::parse(text + "\"" + repeated + "\":1}");
    ASSERT_FALSE(again) << repeated;
    EXPECT_EQ(again.error().text(),
              "JSON: duplicate key \"" + std::string(repeated) + "\" in the object at the top level");
  }
}

TEST(Json, MemoryStaysWithinASmallMultipleOfTheInputAndRunningOutIsAnError) {
  if (!test::limits_work()) GTEST_SKIP() << "address-space limits do not work in this build (the sanitizer, Windows)";
  // 8 MiB - 1 pairs of "0," and a final 0 make 8 Mi numbers in 16 MiB + 1 bytes of text.
  std::string zeros = fmt::format("[{}0]", repeat("0,", 8 * MiB - 1));
  std::string strings = fmt::format("[{}\"\"]", repeat("\"\",", 5 * MiB));
  std::string empties = fmt::format("[{}[]]", repeat("[],{},", 2 * MiB));
  std::string keys = "{";
  // The loop stops on text size, not on a count, and the running number keeps the keys distinct so
  // that the duplicate check does not end the parse.
  for (int i = 0; keys.size() < 16 * MiB; ++i) keys += fmt::format("\"{}\":0,", i);
  keys += "\"end\":0}";
  std::string members = fmt::format("{{\"a\":[{}0]}}", repeat("{\"b\":[0]},", 1'000'000));
  // About 25 times the text at most (a string of 3 bytes becomes a value and a string object).
  constexpr std::size_t multiple = 32;
  // The text is held by reference to avoid copying many megabytes, so the strings above must
  // outlive the table.
  struct Case {
    const char* name;
    const std::string& text;
    std::size_t budget;   // address space the parse may take
    const char* outcome;  // "ok" or the error text
  } cases[] = {
      {"numbers", zeros, multiple * zeros.size(), "ok"},
      {"strings", strings, multiple * strings.size(), "ok"},
      {"empty arrays and objects", empties, multiple * empties.size(), "ok"},
      {"keys", keys, multiple * keys.size(), "ok"},
      {"small objects", members, multiple * members.size(), "ok"},
      {"numbers, too little memory", zeros, 4 * MiB, "JSON: out of memory"},
      {"keys, too little memory", keys, 4 * MiB, "JSON: out of memory"},
      {"small objects, too little memory", members, 4 * MiB, "JSON: out of memory"},
  };
  for (const auto& c : cases) {
    // The callback reduces the parse to a short string, so the tree is destroyed before it
    // returns. An empty outcome means the parse aborted, which is kept apart from an error it
    // reported.
    auto outcome = test::within_address_space(c.budget, [&] {
      auto v = json::parse(c.text);
      return v ? std::string("ok") : v.error().text();
    });
    ASSERT_TRUE(outcome) << c.name << ": the parse aborted";
    EXPECT_EQ(*outcome, c.outcome) << c.name;
  }
}

TEST(Json, WritesAValueOfAnyDepth) {
  json::Value deep = json::Value::array();
  // Each turn wraps the value in an object and then an array, so [] becomes [{"k":[]},1]. After
  // 100,000 turns there are 200,001 nested levels, which a writer recursing per level would have
  // to hold on the stack. Moving the value into "k" avoids copying the whole tree each turn.
  for (int i = 0; i < 100'000; ++i) {
    json::Value outer = json::Value::object();
    outer["k"] = std::move(deep);
    deep = json::Value::array({std::move(outer), 1});
  }
  EXPECT_EQ(json::write(deep), repeat("[{\"k\":", 100'000) + "[]" + repeat("},1]", 100'000));
}

TEST(Json, WritesCompactlyInInsertionOrder) {
  json::Value v = json::Value::object();
  // The keys are not in alphabetical order, so a writer that sorted them would fail.
  v["z"] = 1;
  v["a"] = "x\"y\n";
  v["m"] = nullptr;
  EXPECT_EQ(json::write(v), R"({"z":1,"a":"x\"y\n","m":null})");
  // The lone byte 0xFF is not valid UTF-8 and is written as U+FFFD, the bytes EF BF BD, instead of
  // failing the write.
  v["list"] = json::Value::array({json::Value::object(), json::Value::array(), "\xff", 1.5, -2, true});
  EXPECT_EQ(json::write(v), "{\"z\":1,\"a\":\"x\\\"y\\n\",\"m\":null,\"list\":[{},[],\"\xEF\xBF\xBD\",1.5,-2,true]}");
  EXPECT_EQ(json::quote("Ä\\\x01"), "\"Ä\\\\\\u0001\"");
  EXPECT_EQ(json::quote("tab\there"), "\"tab\\there\"");
}

TEST(JsonObject, TypedMembersNameFieldAndPlace) {
  // Each member breaks a different rule: a sign, a fraction, and 4294967296, which is 2^32 and so
  // one above the 32-bit maximum but fine for u64.
  auto v = json::parse(R"({"files":[{"size":-1,"n":1.5,"big":4294967296,"s":1,"ok":7}]})");
  ASSERT_TRUE(v);
  auto doc = json::Object::of(*v);
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->array("files"));
  // The element carries its place, so errors from its members begin with files[0].
  auto file = doc->element("files", 0);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file->u32("ok"), 7u);
  EXPECT_EQ(*file->u64("big"), 4294967296u);
  struct Case {
    Result<std::uint64_t> result;
    const char* error;
  } cases[] = {
      {file->u64("size"), "JSON: files[0].size: expected an unsigned 64-bit integer, found a negative integer"},
      {file->u64("n"), "JSON: files[0].n: expected an unsigned 64-bit integer, found a fractional number"},
      {file->u32("big"), "JSON: files[0].big: 4294967296 is too large for an unsigned 32-bit integer"},
      {file->u64("missing"), "JSON: missing field \"missing\" in files[0]"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.error;
    EXPECT_EQ(c.result.error().text(), c.error);
  }
  EXPECT_EQ(file->string("s").error().text(), "JSON: files[0].s: expected a string, found an unsigned integer");
  EXPECT_EQ(doc->string("files").error().text(), "JSON: files: expected a string, found an array");
  // At the top level there is no path to name, so the message says "the document".
  EXPECT_EQ(doc->u64("x").error().text(), "JSON: missing field \"x\" in the document");
  EXPECT_FALSE(json::Object::of(json::Value::array()));
}

}  // namespace
}  // namespace vk
