// The operations that need nothing beyond the snapshot: the snapshot itself and the web pages.
#include "main/operations.h"
#include "main/snapshot.h"

namespace vk::ops {
namespace {

// Opens `url`, then answers with a snapshot taken after it.
Result<json::Value> open_then_snapshot(Context& ctx, const std::string& url) {
  VK_TRY(ctx.app.open_url(url));
  auto fresh = snapshot(ctx.games, ctx.channel, ctx.app.settings);
  if (!fresh) return std::unexpected(fresh.error());
  return fresh->to_json();
}

}  // namespace

Result<json::Value> privacy(App& app, std::string_view, const std::filesystem::path&) {
  VK_TRY(app.open_url(app.settings.site_url + "privacy.html"));
  return nullptr;
}

Result<json::Value> local(Context& ctx) { return ctx.snapshot.to_json(); }

Result<json::Value> site(Context& ctx) { return open_then_snapshot(ctx, ctx.app.settings.site_url); }

Result<json::Value> news(Context& ctx) {
  return open_then_snapshot(ctx, ctx.app.settings.site_url + "devlog/");
}

Result<json::Value> download(Context& ctx) { return open_then_snapshot(ctx, ctx.app.settings.store_page); }

}  // namespace vk::ops
