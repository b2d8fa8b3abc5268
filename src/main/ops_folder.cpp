// Where the game lives: "folder" tells the games folder and its free space, "move" moves the
// channel folders to another one, "import" installs the latest release from a copy of the game
// in a folder of the player's, downloading only what the copy lacks.
#include <fmt/format.h>

#include <system_error>

#include "lib/feed.h"
#include "lib/games_folder.h"
#include "lib/install.h"
#include "lib/move.h"
#include "main/action.h"
#include "main/locked.h"
#include "main/operations.h"
#include "main/progress.h"
#include "os/path_text.h"
#include "usage/sender.h"

namespace vk::ops {
namespace {

namespace fs = std::filesystem;

// The folder itself, or the nearest one above it that is there: a chosen folder may not be
// made yet.
fs::path nearest_existing(fs::path path) {
  std::error_code ec;
  while (!fs::exists(path, ec) && path.has_relative_path()) path = path.parent_path();
  return path;
}

Result<json::Value> folder_reply(App& app, const fs::path& data) {
  VK_TRY_ASSIGN(const fs::path games, games_folder(data));
  json::Value reply = json::Value::object();
  reply["path"] = os::path_text(games);
  auto free = app.available_space(nearest_existing(games));
  reply["free"] = free ? json::Value(*free) : json::Value(nullptr);
  return reply;
}

// Whether `folder` holds a file of the release at its path: anything of the game at all.
bool holds_the_game(const fs::path& folder, const Release& release) {
  std::error_code ec;
  for (const Asset& asset : release.files) {
    if (fs::is_regular_file(folder / os::to_path(asset.path), ec)) return true;
  }
  return false;
}

}  // namespace

Result<json::Value> folder(App& app, const fs::path& data, std::string_view) {
  return folder_reply(app, data);
}

Result<json::Value> move(App& app, const fs::path& data, std::string_view path) {
  PAUSED.store(false, std::memory_order_relaxed);
  Reporter reporter = progress_reporter(app);
  VK_TRY(move_games(data, os::to_path(path), reporter, app.available_space));
  return folder_reply(app, data);
}

Result<json::Value> import(Context& ctx) {
  PAUSED.store(false, std::memory_order_relaxed);
  const Settings& settings = ctx.app.settings;
  if (settings.release_url.empty()) return fail("Сервер выпусков не подключён");
  const fs::path copy = os::to_path(ctx.path);
  std::error_code ec;
  if (!fs::is_directory(copy, ec)) return fail(fmt::format("Нет папки {}", ctx.path));
  VK_TRY_ASSIGN(auto source, install_feed(ctx));
  VK_TRY_ASSIGN(auto release, source.latest(settings.platform, ctx.channel));
  if (!holds_the_game(copy, release)) return fail(fmt::format("В папке нет файлов игры: {}", ctx.path));
  // The copy lends what it holds like a copy beside the launcher: read, cloned or copied, never
  // written nor linked to. The channel's own build in use and the other channel's lend too.
  const std::vector<fs::path> others{ctx.games / (ctx.channel == "stable" ? "beta" : "stable"),
                                     ctx.channel_dir()};
  Reporter reporter = progress_reporter(ctx.app);
  VK_TRY_ASSIGN(auto last,
                install(ctx.channel_dir(), copy, source, release, reporter, others, ctx.app.available_space));
  raise_floor_after(source, release);
  usage::send_event(ctx.usage, settings.site_url,
                    {.kind = ctx.snapshot.installed ? "update" : "install",
                     .version = release.version,
                     .amount = last.last.downloaded});
  VK_TRY_ASSIGN(auto reply, fresh_snapshot(ctx));
  reply["downloaded"] = last.last.downloaded;
  if (last.last.wasted > 0) reply["wasted"] = last.last.wasted;
  return reply;
}

}  // namespace vk::ops
