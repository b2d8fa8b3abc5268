/*
 * Runs two text escapers over tables of input and expected output. debug_quoted puts the text in
 * quotes and escapes quotes and backslashes, while printable leaves both as they stand. Both spell
 * out control characters and bytes that are not UTF-8 and keep other Unicode text.
 */
#include <gtest/gtest.h>

#include "base/text.h"

namespace vk {
namespace {

TEST(DebugQuoted, EscapesAsDebugNotation) {
  struct Case {
    const char* name;
    // A std::string, as the controls case holds a NUL that would end a plain C string early.
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain", "/game/data.pak", "\"/game/data.pak\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named controls", std::string("\n\t\r\0", 4), "\"\\n\\t\\r\\0\""},
      {"other controls", "\x1b\x7f", "\"\\u{1b}\\u{7f}\""},
      {"C1 control", "\xc2\x85", "\"\\u{85}\""},
      {"unicode kept", "Игра ü", "\"Игра ü\""},
      {"bytes that are not UTF-8", "a\xff\xc3", "\"a\\xff\\xc3\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.expected) << c.name;
}

TEST(Printable, EscapesOnlyWhatIsNotPrintable) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain", "last read: '\"x'", "last read: '\"x'"},
      {"quote and backslash kept", "a\"b\\c", "a\"b\\c"},
      {"controls", std::string("\x1b[2J\n\0", 6), "\\u{1b}[2J\\n\\0"},
      {"C1 control", "\xc2\x9b", "\\u{9b}"},
      {"unicode kept", "Игра", "Игра"},
      {"bytes that are not UTF-8", "\xff\xe2\x82", "\\xff\\xe2\\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace vk
