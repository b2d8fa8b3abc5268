// Unicode text helpers.
#pragma once
#include <string>
#include <string_view>

namespace vk {

// Full Unicode lower-casing of UTF-8 text ("Ä" -> "ä", "Игра" -> "игра").
std::string unicode_lower(std::string_view utf8);

// Whether `bytes` is well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// `text` in debug notation: in double quotation marks, with backslashes and quotation marks
// escaped by a backslash, control characters as escapes ("\n", "\t", "\r", "\0", "\u{1b}")
// and bytes that are not UTF-8 as "\xNN".
std::string debug_quoted(std::string_view text);

// `text` as it may be shown: printable UTF-8 as it is, control characters and bytes that are not
// UTF-8 escaped as in debug_quoted(), without the quotation marks. For outside input quoted in
// an error text.
std::string printable(std::string_view text);

// The number of code points of UTF-8 text: its width on a terminal for this program's texts.
std::size_t columns(std::string_view utf8);

// `text` broken between words into lines of at most `width` columns, every line after the first
// starting with `indent` spaces; a word longer than a line stays whole. Line breaks in `text`
// count as spaces, except that an empty line (a paragraph break) stays. No final line break.
std::string wrap(std::string_view text, std::size_t width, std::size_t indent = 0);

}  // namespace vk
