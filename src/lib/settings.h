// The launcher's built-in settings as one value, so that tests can run the same code against
// their own local servers.
#pragma once
#include <string>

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
};

inline Settings built_in() {
  return {std::string(config::release_url), std::string(config::release_key),
          std::string(config::site_url),    std::string(config::store_page),
          std::string(config::store_api),   std::string(config::store_name),
          std::string(config::platform),    std::string(config::launcher_version)};
}

}  // namespace vk
