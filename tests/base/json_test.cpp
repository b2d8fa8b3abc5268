// Strict JSON reading and the typed object reader.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "tests/support/memory_limit.h"

namespace vk {
namespace {

TEST(Json, ParsesDocumentsWithSurroundingWhitespace) {
  auto v = json::parse(" \n{\"a\":[1,{\"b\":null}],\"c\":\"Ж\"}\t\r\n");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((*v)["c"], "Ж");
  EXPECT_TRUE((*v)["a"][1]["b"].is_null());
}

TEST(Json, RefusesRepeatedKeysNamingTheirPlace) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"a":1,"a":2})", "JSON: duplicate key \"a\" in the object at the top level"},
      {R"({"files":[{"x":1},{"p":1,"p":2}]})", "JSON: duplicate key \"p\" in the object at files[1]"},
      {R"({"a":{"b":{"c":1,"c":1}}})", "JSON: duplicate key \"c\" in the object at a.b"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().text(), c.error);
  }
  // Equal keys in different objects are fine.
  EXPECT_TRUE(json::parse(R"([{"a":1},{"a":2}])"));
}

TEST(Json, RepeatedKeyInALargeObjectIsFound) {
  std::string text = "{";
  for (int i = 0; i < 1000; ++i) text += "\"k" + std::to_string(i) + "\":0,";
  EXPECT_TRUE(json::parse(text + "\"last\":1}"));
  auto v = json::parse(text + "\"k500\":1}");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "JSON: duplicate key \"k500\" in the object at the top level");
}

TEST(Json, RefusesTrailingContentAndSyntaxErrorsWithPosition) {
  for (const char* text : {"{} x", "{}{}", "[1] 2", "", "{\"a\":}", "[1,]", "\"\xff\""}) {
    auto v = json::parse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_TRUE(v.error().text().starts_with("JSON: ")) << v.error().text();
  }
  EXPECT_NE(json::parse("{} x").error().text().find("line 1, column 4"), std::string::npos)
      << json::parse("{} x").error().text();
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

constexpr std::size_t MiB = 1 << 20;

TEST(Json, RefusesDeepNestingByteOrderMarksAndNulBytes) {
  const std::string too_deep = "JSON: more than 64 nested arrays and objects at ";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"64 levels", repeat("[", 64) + repeat("]", 64), ""},
      {"65 levels", repeat("[", 65) + repeat("]", 65), too_deep + repeat("[0]", 64)},
      {"deep member among others", "{\"a\":" + repeat("[", 200'000) + repeat("]", 200'000) + ",\"b\":0}",
       too_deep + "a" + repeat("[0]", 63)},
      {"deep objects", "{\"x\":[1," + repeat("{\"k\":", 100) + "0" + repeat("}", 100) + "]}",
       too_deep + "x[1]" + repeat(".k", 62)},
      {"16 MiB of [", std::string(16 * MiB, '['), too_deep + repeat("[0]", 64)},
      {"byte order mark", "\xEF\xBB\xBF{}", "JSON: a byte order mark before the document"},
      {"NUL after the document", std::string("{} \0", 4), "JSON: a NUL byte at byte 4 after the document"},
      {"NUL and invalid UTF-8", std::string("{}\0\xff", 4), "JSON: a NUL byte at byte 3 after the document"},
      {"NUL and a second document", std::string("[1]\0{}", 6), "JSON: a NUL byte at byte 4 after the document"},
      {"white space after the document", "[1] \t\r\n", ""},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.name << ": " << v.error().text();
    } else {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().text(), c.error) << c.name;
    }
  }
}

TEST(Json, QuotesOnlyPrintableTextOfTheDocumentInErrors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"\"\xff\x1b[2J\"",
       "JSON: parse error at line 1, column 2: syntax error while parsing value - invalid string: ill-formed "
       "UTF-8 byte; last read: '\"\\xff'"},
      {"[\"\\u001b[31m\" \x1b]",
       "JSON: parse error at line 1, column 15: syntax error while parsing array - invalid literal; last read: "
       "'\"\\u001b[31m\" <U+001B>'; expected ']'"},
      {"{\"\\u001b]0;x\\u0007\":{\"\\u009b\":1,\"\\u009b\":2}}",
       "JSON: duplicate key \"\\u{9b}\" in the object at \\u{1b}]0;x\\u{7}"},
      {"tru\xc3\x28", "JSON: parse error at line 1, column 4: syntax error while parsing value - invalid literal; "
                      "last read: 'tru\\xc3'"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_FALSE(v) << c.error;
    EXPECT_EQ(v.error().text(), c.error);
    EXPECT_TRUE(is_utf8(v.error().text()));
  }
}

TEST(Json, ManyKeysInOneObjectKeepTheirOrderAndTheRepeatedOneIsFound) {
  std::string text = "{";
  for (int i = 0; i < 200'000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  auto v = json::parse(text + "\"last\":1}");
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->size(), 200'001u);
  std::size_t i = 0;
  for (const auto& [key, value] : v->items()) {
    if (i < 200'000) {
      ASSERT_EQ(key, "k" + std::to_string(i));
      ASSERT_EQ(value, i);
    }
    ++i;
  }
  for (const char* repeated : {"k0", "k15", "k16", "k199999"}) {
    auto again = json::parse(text + "\"" + repeated + "\":1}");
    ASSERT_FALSE(again) << repeated;
    EXPECT_EQ(again.error().text(),
              "JSON: duplicate key \"" + std::string(repeated) + "\" in the object at the top level");
  }
}

TEST(Json, MemoryStaysWithinASmallMultipleOfTheInputAndRunningOutIsAnError) {
  if (!test::limits_work()) GTEST_SKIP() << "address-space limits do not work under the sanitizer";
  std::string zeros = "[" + repeat("0,", 8 * MiB - 1) + "0]";
  std::string strings = "[" + repeat("\"\",", 5 * MiB) + "\"\"]";
  std::string empties = "[" + repeat("[],{},", 2 * MiB) + "[]]";
  std::string keys = "{";
  for (int i = 0; keys.size() < 16 * MiB; ++i) keys += "\"" + std::to_string(i) + "\":0,";
  keys += "\"end\":0}";
  std::string members = "{\"a\":[" + repeat("{\"b\":[0]},", 1'000'000) + "0]}";
  // About 25 times the text at most (a string of 3 bytes becomes a value and a string object).
  constexpr std::size_t multiple = 32;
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
  for (int i = 0; i < 100'000; ++i) {
    json::Value outer = json::Value::object();
    outer["k"] = std::move(deep);
    deep = json::Value::array({std::move(outer), 1});
  }
  EXPECT_EQ(json::write(deep), repeat("[{\"k\":", 100'000) + "[]" + repeat("},1]", 100'000));
}

TEST(Json, WritesCompactlyInInsertionOrder) {
  json::Value v = json::Value::object();
  v["z"] = 1;
  v["a"] = "x\"y\n";
  v["m"] = nullptr;
  EXPECT_EQ(json::write(v), R"({"z":1,"a":"x\"y\n","m":null})");
  v["list"] = json::Value::array({json::Value::object(), json::Value::array(), "\xff", 1.5, -2, true});
  EXPECT_EQ(json::write(v), "{\"z\":1,\"a\":\"x\\\"y\\n\",\"m\":null,\"list\":[{},[],\"\xEF\xBF\xBD\",1.5,-2,true]}");
  EXPECT_EQ(json::quote("Ä\\\x01"), "\"Ä\\\\\\u0001\"");
  EXPECT_EQ(json::quote("tab\there"), "\"tab\\there\"");
}

TEST(JsonObject, TypedMembersNameFieldAndPlace) {
  auto v = json::parse(R"({"files":[{"size":-1,"n":1.5,"big":4294967296,"s":1,"ok":7}]})");
  ASSERT_TRUE(v);
  auto doc = json::Object::of(*v);
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->array("files"));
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
  EXPECT_EQ(doc->u64("x").error().text(), "JSON: missing field \"x\" in the document");
  EXPECT_FALSE(json::Object::of(json::Value::array()));
}

}  // namespace
}  // namespace vk
