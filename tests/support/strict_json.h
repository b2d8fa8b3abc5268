// Documents that the strict JSON rules accept or refuse, with the message of each refusal: the
// tree reader, the streaming reader and the release reader are held to the same table.
#pragma once
#include <string>
#include <vector>

namespace vk::test {

struct StrictCase {
  std::string name;
  std::string text;
  std::string error;  // empty: accepted by the JSON rules
};

std::vector<StrictCase> strict_json_cases();

// `piece` `times` times over.
std::string repeat(std::string_view piece, std::size_t times);

}  // namespace vk::test
