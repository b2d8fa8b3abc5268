// voskelin-release validate --platform P --channel C FILE
#include <iostream>

#include "lib/release.h"
#include "os/files.h"
#include "tools/release_tool.h"

namespace vk::tool {

int validate_command(const std::vector<std::string>& words) {
  constexpr const char* kUsageText = "validate --platform P --channel C FILE";
  auto args = Args::parse(words, {"platform", "channel"});
  if (!args || args->positional.size() != 1 || !args->get("platform") || !args->get("channel")) {
    return usage(kUsageText);
  }
  auto text = os::read_file(args->positional[0]);
  if (!text) return report(text.error().text());
  auto release = Release::read(*text);
  if (!release) return report(release.error().text());
  if (auto valid = release->validate(*args->get("platform"), *args->get("channel")); !valid) {
    return report(valid.error().text());
  }
  std::cout << "ok\n";
  return kOk;
}

}  // namespace vk::tool
