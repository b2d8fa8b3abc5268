/*
 * Fills an App's hooks with the system's own; the data folder is looked up anew at each call, and
 * dropped events report success.
 */
#include "main/app.h"

#include "base/config.h"
#include "os/browser.h"
#include "os/paths.h"

namespace vk {

App standard_app() {
  App app;
  app.data_folder = [] { return os::user_data_folder(config::app_id); };
  app.emit = [](std::string_view, const json::Value&) -> Result<void> { return {}; };
  app.open_url = [](const std::string& url) { return os::open_url(url); };
  return app;
}

}  // namespace vk
