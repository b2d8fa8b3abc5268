#include <gio/gio.h>

#include "os/browser.h"

namespace vk::os {

Result<void> open_url(const std::string& url) {
  // GIO reports a missing handler as an error, where the GTK helpers claim success.
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  Error out(error != nullptr && error->message != nullptr ? error->message : "Cannot open the address");
  if (error != nullptr) g_error_free(error);
  return std::unexpected(std::move(out));
}

}  // namespace vk::os
