// Unicode lower-casing through ICU, in its root locale.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/text.h"

namespace vk {

std::string unicode_lower(std::string_view utf8) {
  bool ascii = true;
  for (char c : utf8) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // ASCII text skips ICU, since only A to Z change there, each by the fixed distance to its small
  // letter: "Ab1" gives "ab1".
  if (ascii) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // toUTF8String() appends, so `out` starts empty; its length may differ from the input's.
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace vk
