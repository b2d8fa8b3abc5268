#include "base/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vk {

std::string unicode_lower(std::string_view utf8) {
  bool ascii = true;
  for (char c : utf8) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

namespace {

// The code point that starts at `at` in `text`, and moves `at` past it; negative for bytes that
// are no well-formed UTF-8 (an overlong form, a surrogate, a cut sequence), after which `at` is
// past the longest part of a sequence that could still have been valid.
UChar32 next_code_point(std::string_view text, std::size_t& at) {
  UChar32 c;
  U8_NEXT(text.data(), at, text.size(), c);
  return c;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    if (next_code_point(bytes, at) < 0) return false;
  }
  return true;
}

namespace {

// Appends `text` to `out` with what is not printable UTF-8 escaped; `quoting` also escapes the
// quotation mark and the backslash.
void escape(std::string& out, std::string_view text, bool quoting) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += quoting ? "\\\"" : "\""; break;
        case '\\': out += quoting ? "\\\\" : "\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default:
          if (b < 0x20 || b == 0x7f) {
            out += "\\u{";
            if (b >= 0x10) out += kDigits[b >> 4];
            out += kDigits[b & 0xf];
            out += "}";
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    std::size_t end = i;
    UChar32 c = next_code_point(text, end);
    if (c < 0) {
      // One byte at a time, so that every byte of a broken sequence shows.
      out += "\\x";
      out += kDigits[b >> 4];
      out += kDigits[b & 0xf];
      ++i;
      continue;
    }
    if (c < 0xa0) {  // the C1 controls U+0080..U+009F
      out += "\\u{";
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
      out += "}";
    } else {
      out.append(text.substr(i, end - i));
    }
    i = end;
  }
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  escape(out, text, true);
  out += "\"";
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  escape(out, text, false);
  return out;
}

std::size_t columns(std::string_view utf8) {
  std::size_t count = 0;
  for (char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

std::string wrap(std::string_view text, std::size_t width, std::size_t indent) {
  std::string out;
  std::size_t used = 0;  // columns on the current line
  bool line_empty = true;
  auto new_line = [&] {
    out += '\n';
    out.append(indent, ' ');
    used = indent;
    line_empty = true;
  };
  std::size_t at = 0;
  while (at < text.size()) {
    if (text.substr(at).starts_with("\n\n")) {
      out += '\n';
      new_line();
      at = text.find_first_not_of('\n', at);
      if (at == std::string_view::npos) break;
      continue;
    }
    if (text[at] == ' ' || text[at] == '\n') {
      ++at;
      continue;
    }
    std::size_t end = text.find_first_of(" \n", at);
    std::string_view word =
        text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    std::size_t size = columns(word);
    if (!line_empty && used + 1 + size > width) new_line();
    if (!line_empty) {
      out += ' ';
      ++used;
    }
    out += word;
    used += size;
    line_empty = false;
    at += word.size();
  }
  return out;
}

}  // namespace vk
