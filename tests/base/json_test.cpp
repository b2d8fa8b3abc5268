// Strict JSON reading and the typed object reader.
#include <gtest/gtest.h>

#include "base/json.h"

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

TEST(Json, WritesCompactlyInInsertionOrder) {
  json::Value v = json::Value::object();
  v["z"] = 1;
  v["a"] = "x\"y\n";
  v["m"] = nullptr;
  EXPECT_EQ(json::write(v), R"({"z":1,"a":"x\"y\n","m":null})");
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
