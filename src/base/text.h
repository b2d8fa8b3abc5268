// Unicode text helpers.
#pragma once
#include <string>
#include <string_view>

namespace vk {

// Full Unicode lower-casing of UTF-8 text ("Ä" -> "ä", "Игра" -> "игра").
std::string unicode_lower(std::string_view utf8);

// Whether `bytes` is well-formed UTF-8.
bool is_utf8(std::string_view bytes);

}  // namespace vk
