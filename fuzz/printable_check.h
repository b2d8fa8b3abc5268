// The check shared by the targets: an error text shows no byte that is not printable UTF-8.
#pragma once
#include <string_view>

#include "base/text.h"
#include "fuzz/driver.h"

namespace vk::fuzz {

inline void expect_printable(std::string_view text) {
  check(is_utf8(text), "the error text is UTF-8");
  for (char c : text) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "the error text has no controls");
}

}  // namespace vk::fuzz
