/*
 * Builds a table of JSON documents, each paired with the exact text of its refusal, or with an
 * empty string when it is accepted. Long and deeply nested documents are put together with
 * repeat(), and so are the paths that end their messages. The messages spell out wording, path and
 * position, so a change to one of these in a reader has to be matched here.
 */
#include "tests/support/strict_json.h"

namespace vk::test {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::vector<StrictCase> strict_json_cases() {
  constexpr std::size_t MiB = 1 << 20;
  // The path after this prefix is that of the first container past the limit. With 65 nested
  // arrays the outermost has no path, and the 65th is reached by 64 steps of [0].
  const std::string too_deep = "JSON: more than 64 nested arrays and objects at ";
  std::string many_keys = "{";
  // Each member ends in a comma, so the object stays open for a case to add its last member: a new
  // key is accepted, while a second k500 is refused.
  for (int i = 0; i < 1000; ++i) many_keys += "\"k" + std::to_string(i) + "\":0,";
  // An enclosing object or array uses up levels too: under the key a the arrays start at level 2,
  // so level 65 is a followed by 63 steps. Texts with a NUL pass their length to std::string,
  // which would otherwise stop at the first NUL. Bytes and columns count from 1: after "{} " the
  // NUL is byte 4.
  return {
      {"repeated key", R"({"a":1,"a":2})", "JSON: duplicate key \"a\" in the object at the top level"},
      {"repeated key in an element", R"({"files":[{"x":1},{"p":1,"p":2}]})",
       "JSON: duplicate key \"p\" in the object at files[1]"},
      {"repeated key inside objects", R"({"a":{"b":{"c":1,"c":1}}})",
       "JSON: duplicate key \"c\" in the object at a.b"},
      {"equal keys in different objects", R"([{"a":1},{"a":2}])", ""},
      {"many keys", many_keys + "\"last\":1}", ""},
      {"repeated key among many", many_keys + "\"k500\":1}",
       "JSON: duplicate key \"k500\" in the object at the top level"},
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
      {"a second document", "{}{}",
       "JSON: parse error at line 1, column 3: syntax error while parsing value - unexpected '{'; expected end "
       "of input"},
      {"trailing word", "{} x",
       "JSON: parse error at line 1, column 4: syntax error while parsing value - invalid literal; last read: "
       "'{} x'; expected end of input"},
      {"nothing", "",
       "JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
      {"ill-formed UTF-8 and an escape", "\"\xff\x1b[2J\"",
       "JSON: parse error at line 1, column 2: syntax error while parsing value - invalid string: ill-formed "
       "UTF-8 byte; last read: '\"\\xff'"},
      {"escape after a string", "[\"\\u001b[31m\" \x1b]",
       "JSON: parse error at line 1, column 15: syntax error while parsing array - invalid literal; last read: "
       "'\"\\u001b[31m\" <U+001B>'; expected ']'"},
      {"escapes in keys", "{\"\\u001b]0;x\\u0007\":{\"\\u009b\":1,\"\\u009b\":2}}",
       "JSON: duplicate key \"\\u{9b}\" in the object at \\u{1b}]0;x\\u{7}"},
      {"broken literal", "tru\xc3\x28",
       "JSON: parse error at line 1, column 4: syntax error while parsing value - invalid literal; last read: "
       "'tru\\xc3'"},
  };
}

}  // namespace vk::test
