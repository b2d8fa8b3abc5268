// The statistics operations of the settings dialog: the consent and the "launcher" message.
#include "main/operations.h"
#include "usage/sender.h"
#include "usage/store.h"

namespace vk::ops {

Result<json::Value> stats_on(App& app, std::string_view, const std::filesystem::path& store) {
  // The consent is stored before the event is sent; if storing fails, the operation ends here and
  // nothing is sent.
  VK_TRY(usage::opt_in(store, true));
  usage::send_event(store, app.settings.site_url, {.kind = "launcher"});
  return true;
}

Result<json::Value> stats_off(App&, std::string_view, const std::filesystem::path& store) {
  VK_TRY(usage::opt_in(store, false));
  return false;
}

Result<json::Value> stats_status(App&, std::string_view, const std::filesystem::path& store) {
  return usage::enabled(store);
}

Result<json::Value> stats_open(Context& ctx) {
  // Unlike stats_on, this runs after the snapshot, so the event can carry the game's version, or
  // "" when none is known.
  usage::send_event(ctx.usage, ctx.app.settings.site_url, {.kind = "launcher", .version = ctx.version()});
  return nullptr;
}

}  // namespace vk::ops
