// Unicode lower-casing through Windows' own tables, in the invariant locale.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "base/text.h"

namespace vk {

std::string unicode_lower(std::string_view utf8) {
  std::string out(utf8);
  bool ascii = true;
  for (char& c : out) {
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The ASCII result is already complete, and empty text ends here too. A length above 0x7fffffff
  // does not fit the int these calls take, so such text returns with only A to Z lowered, as it
  // does when a size query below fails.
  if (ascii || utf8.size() > 0x7fffffff) return out;
  const int length = static_cast<int>(utf8.size());
  // Each conversion runs twice: without a buffer to learn the size, then into a string of exactly
  // that size. The explicit length keeps a terminating null out of the count.
  int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
  if (size <= 0) return out;
  std::wstring text(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, text.data(), size);
  int lowered = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(), size, nullptr, 0, nullptr, nullptr, 0);
  if (lowered <= 0) return out;
  std::wstring lower(static_cast<std::size_t>(lowered), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(), size, lower.data(), lowered, nullptr, nullptr, 0);
  int bytes = WideCharToMultiByte(CP_UTF8, 0, lower.data(), lowered, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return out;
  out.assign(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, lower.data(), lowered, out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace vk
