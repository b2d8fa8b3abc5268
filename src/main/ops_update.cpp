// The update operations: "check" looks for the latest version, "apply" installs it (a first
// install, an update or a repair of the installed version).
#include <chrono>
#include <cstdio>

#include "base/version.h"
#include "lib/download_size.h"
#include "lib/feed.h"
#include "lib/install.h"
#include "lib/storefront.h"
#include "main/action.h"
#include "main/operations.h"
#include "main/progress.h"
#include "main/snapshot.h"
#include "usage/sender.h"

namespace vk::ops {

namespace {

// The folder of the other channel, whose current build may hold chunks of this channel's release.
std::filesystem::path other_channel(const Context& ctx) {
  return ctx.games / (ctx.channel == "stable" ? "beta" : "stable");
}

}  // namespace

Result<Feed> install_feed(const Context& ctx) {
  const Settings& settings = ctx.app.settings;
  // A pause ends every request of the install at once, however slowly its bytes arrive.
  http::Options limits = kReleaseClient;
  limits.stop = &PAUSED;
  VK_TRY_ASSIGN(auto source, Feed::create(settings.release_url, settings.release_key, limits, settings.release_mirrors));
  // The key set and the version floors live in the launcher's folder, which an uninstall of the
  // game leaves.
  source.keep_trust(ctx.launcher_dir());
  return source;
}

void raise_floor_after(const Feed& source, const Release& release) {
  // The build is in and the state names it: a floor that cannot be saved (a full disk, say)
  // weakens the refusal of older documents a little, but is no failure of the install.
  if (auto raised = source.raise_floor(release); !raised) {
    std::fprintf(stderr, "voskelin: the version floor is not saved: %s\n", raised.error().text().c_str());
  }
}

Result<json::Value> check(Context& ctx) {
  VK_TRY_ASSIGN(auto source, feed(ctx.app.settings));
  const Snapshot& snap = ctx.snapshot;
  json::Value s = snap.to_json();
  std::string latest;
  std::optional<Release> offered;
  if (!source) {
    if (ctx.channel != "stable") return fail("Тестовый канал не подключён");
    VK_TRY_ASSIGN(auto found, itch(ctx.app.settings.platform, ctx.app.settings.store_api));
    latest = found;
    s["latest"] = latest;
  } else {
    source->keep_trust(ctx.launcher_dir());
    VK_TRY_ASSIGN(auto release, source->latest(ctx.app.settings.platform, ctx.channel));
    latest = release.version;
    s["latest"] = release.version;
    s["title"] = page_title(release.title);
    s["notes"] = page_notes(release.notes);
    offered = std::move(release);
  }
  if (snap.version) {
    VK_TRY_ASSIGN(auto newer, number(latest));
    VK_TRY_ASSIGN(auto have, number(*snap.version));
    s["update"] = newer > have;
  } else {
    s["update"] = !snap.installed;
  }
  // How much an offer downloads, from what the installed builds' documents say they hold.
  if (offered && s["update"] == true) {
    if (auto bytes = download_size(*offered, lending_builds(ctx.channel_dir(), {other_channel(ctx)}))) {
      s["download"] = *bytes;
    }
  }
  return s;
}

Result<json::Value> apply(Context& ctx) {
  PAUSED.store(false, std::memory_order_relaxed);
  const auto started = std::chrono::steady_clock::now();
  const Settings& settings = ctx.app.settings;

  auto result = [&]() -> Result<json::Value> {
    VK_TRY_ASSIGN(auto source, install_feed(ctx));
    VK_TRY_ASSIGN(auto release, source.latest(settings.platform, ctx.channel));
    if (const auto& version = ctx.snapshot.version) {
      VK_TRY_ASSIGN(auto offered, number(release.version));
      VK_TRY_ASSIGN(auto have, number(*version));
      if (offered < have) return fail("Установлена более новая версия");
    }
    Reporter reporter = progress_reporter(ctx.app);
    // The other channel's current build may hold chunks of this release too.
    const std::vector<std::filesystem::path> others{other_channel(ctx)};
    VK_TRY_ASSIGN(auto last, install(ctx.channel_dir(), ctx.snapshot.game, source, release, reporter, others,
                                     ctx.app.available_space));
    raise_floor_after(source, release);
    VK_TRY_ASSIGN(auto fresh, snapshot(ctx.games, ctx.channel, settings));
    json::Value reply = fresh.to_json();
    reply["downloaded"] = last.last.downloaded;
    // Received but not needed: a server sent whole objects for ranges.
    if (last.last.wasted > 0) reply["wasted"] = last.last.wasted;
    // A repair that found every file in place changed nothing; the page says so.
    if (last.intact) reply["intact"] = true;

    std::string_view kind = !ctx.snapshot.installed             ? "install"
                            : ctx.version() == release.version ? "repair"
                                                                : "update";
    // What a repair mended, which the page tells.
    if (kind == "repair") reply["mended"] = last.written;
    auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    usage::send_event(ctx.usage, settings.site_url,
                      {.kind = kind,
                       .version = release.version,
                       .elapsed = static_cast<std::uint64_t>(elapsed),
                       .amount = last.last.downloaded});
    return reply;
  }();

  if (!result && result.error().kind() != Error::Kind::paused) {
    usage::send_event(ctx.usage, settings.site_url, {.kind = "install_error", .version = ctx.version()});
  }
  return result;
}

}  // namespace vk::ops
