// Hexadecimal text to bytes and bytes to lowercase hexadecimal text.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vk::hex {

// Fails with "Odd number of digits" or "Invalid character 'c' at position N".
Result<std::vector<std::uint8_t>> decode(std::string_view text);
std::string encode(std::span<const std::uint8_t> bytes);

}  // namespace vk::hex
