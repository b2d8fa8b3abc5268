// The operations that need nothing beyond the snapshot: the snapshot itself and the web pages.
#include "main/operations.h"
#include "main/snapshot.h"

namespace vk::ops {
namespace {

// Hands `url` to the browser; the system's text is the cause of a failure.
Result<void> open_in_browser(App& app, const std::string& url) {
  if (auto opened = app.open_url(url); !opened) return fail("Не удалось открыть браузер", opened.error());
  return {};
}

// Opens `url`, then answers with a snapshot taken after it.
Result<json::Value> open_then_snapshot(Context& ctx, const std::string& url) {
  VK_TRY(open_in_browser(ctx.app, url));
  VK_TRY_ASSIGN(auto fresh, snapshot(ctx.games, ctx.channel, ctx.app.settings));
  return fresh.to_json();
}

}  // namespace

Result<json::Value> privacy(App& app, std::string_view, const std::filesystem::path&) {
  VK_TRY(open_in_browser(app, app.settings.site_url + "privacy.html"));
  return nullptr;
}

Result<json::Value> local(Context& ctx) { return ctx.snapshot.to_json(); }

Result<json::Value> site(Context& ctx) { return open_then_snapshot(ctx, ctx.app.settings.site_url); }

Result<json::Value> news(Context& ctx) {
  return open_then_snapshot(ctx, ctx.app.settings.site_url + "devlog/");
}

Result<json::Value> download(Context& ctx) { return open_then_snapshot(ctx, ctx.app.settings.store_page); }

}  // namespace vk::ops
