// The launcher's built-in settings as one value, so that tests can run the same code against
// their own local servers.
#pragma once
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"

namespace vk {

struct Settings {
  std::string release_url;  // empty: no release server, storefront mode
  std::string release_key;  // 64 hexadecimal digits
  std::string site_url;     // ends with "/"
  std::string store_page;   // the storefront's download page
  std::string store_api;    // the storefront's public API base URL
  std::string store_name;   // the storefront's display name
  std::string platform;     // "linux" here, "windows" on Windows
  std::string version;      // the launcher's own version, "0.1.2"
  // More base URLs of the same releases, asked after `release_url` in order.
  std::vector<std::string> release_mirrors{};
};

// The mirrors of a build setting: base URLs separated by ";", blanks around them dropped.
inline std::vector<std::string> mirrors_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto end = std::min(text.find(';'), text.size());
    std::string_view one = text.substr(0, end);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    if (!one.empty()) out.emplace_back(one);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

inline Settings built_in() {
  return {std::string(config::release_url), std::string(config::release_key),
          std::string(config::site_url),    std::string(config::store_page),
          std::string(config::store_api),   std::string(config::store_name),
          std::string(config::platform),    std::string(config::launcher_version),
          mirrors_of(config::release_mirrors)};
}

}  // namespace vk
