// The launcher's own update in the settings dialog: "launcher_check" and "launcher_update".
#include "lib/feed.h"
#include "main/operations.h"
#include "self_update/update.h"

namespace vk::ops {
namespace {

namespace fs = std::filesystem;

// The launcher reply: {"current", "ready", "version"}.
Result<json::Value> launcher(App& app, const fs::path& usage, bool download) {
  VK_TRY_ASSIGN(auto feed, Feed::create(app.settings.release_url, app.settings.release_key, kReleaseClient,
                                               app.settings.release_mirrors));
  // The launcher folder sits beside the usage store in the data folder; it keeps the key set.
  const fs::path folder = usage.parent_path() / "launcher";
  feed.keep_trust(folder);
  VK_TRY_ASSIGN(auto offer, self_update::launcher_update(feed, folder, download, app.settings));
  json::Value reply = json::Value::object();
  reply["current"] = app.settings.version;
  reply["ready"] = offer.ready;
  reply["version"] = offer.version;
  return reply;
}

}  // namespace

Result<json::Value> launcher_check(App& app, std::string_view, const fs::path& usage) {
  return launcher(app, usage, false);
}

Result<json::Value> launcher_update(App& app, std::string_view, const fs::path& usage) {
  return launcher(app, usage, true);
}

}  // namespace vk::ops
