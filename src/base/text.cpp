#include "base/text.h"

#include <cstdint>

namespace vk {

namespace {

// The code point that starts at `at` in `text`, and moves `at` past it; negative for bytes that
// are no well-formed UTF-8 (an overlong form, a surrogate, a cut sequence), after which `at` is
// past the longest part of a sequence that could still have been valid.
std::int32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at++]);
  if (lead < 0x80) return lead;
  // The bytes that may follow the lead keep the form shortest and stay out of the surrogates
  // and past U+10FFFF.
  int count = 0;
  std::int32_t c = 0;
  unsigned char low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    count = 1;
    c = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    count = 2;
    c = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    count = 3;
    c = lead & 0x07;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return -1;
  }
  for (int k = 0; k < count; ++k) {
    if (at >= text.size()) return -1;
    const auto next = static_cast<unsigned char>(text[at]);
    if (next < low || next > high) return -1;
    c = (c << 6) | (next & 0x3f);
    ++at;
    low = 0x80;
    high = 0xbf;
  }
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
    std::int32_t c = next_code_point(text, end);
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
