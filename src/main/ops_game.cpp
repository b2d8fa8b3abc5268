// The game and maintenance operations: "play" (with the automatic rollback to an older version
// when a fresh one fails right away), "verify" and "rollback". Each holds the channel's update
// lock while it runs and replies with a snapshot taken after the lock is released.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/version.h"
#include "lib/checked.h"
#include "lib/feed.h"
#include "lib/install.h"
#include "lib/platform.h"
#include "lib/release.h"
#include "lib/state.h"
#include "lib/verify.h"
#include "main/locked.h"
#include "main/operations.h"
#include "main/snapshot.h"
#include "os/path_text.h"
#include "os/whole_file.h"
#include "play/runner.h"
#include "usage/sender.h"

namespace vk::ops {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A game that fails sooner than this after the start counts as a broken fresh version.
constexpr auto rollback_limit = 20s;

void queue(const Context& ctx, std::string_view kind, std::uint64_t elapsed = 0,
           std::string_view label = {}) {
  usage::send_event(ctx.usage, ctx.app.settings.site_url,
                    {.kind = kind, .version = ctx.version(), .elapsed = elapsed, .label = label});
}

// Whether the state's previous version is older than its current one: only then is the current
// one a fresh build that failed. After a rollback the previous version is the build just judged
// broken, and going back to it would flip between the two at every failure.
bool older_previous(const State& state) {
  if (!state.previous || !state.current) return false;
  // A repaired build is named after its version with "-repair-" and a suffix.
  auto version = [](std::string_view build) { return number(build.substr(0, build.find("-repair-"))); };
  auto previous = version(*state.previous);
  auto current = version(*state.current);
  return previous && current && *previous < *current;
}

// Makes the previous build current again once its files are known to be in place; a damaged one
// is made again first from the builds' chunks and the release server. Not paused: "pause" belongs
// to "apply". The caller holds the lock.
Result<void> checked_rollback(const Context& ctx) {
  const Settings& settings = ctx.app.settings;
  if (settings.release_url.empty()) {
    // Without a release server the launcher installs nothing: there is no build of its own to go
    // back to.
    VK_TRY_ASSIGN(auto state, State::load(ctx.channel_dir()));
    return state.rollback(ctx.channel_dir());
  }
  VK_TRY_ASSIGN(auto source, Feed::create(settings.release_url, settings.release_key, kReleaseClient,
                                          settings.release_mirrors));
  const std::vector<fs::path> others{ctx.games / (ctx.channel == "stable" ? "beta" : "stable")};
  const Reporter quiet = [](const Progress&) -> Result<void> { return {}; };
  return roll_back(ctx.channel_dir(), source, quiet, others, ctx.app.available_space);
}

// Everything of "play" that happens under the lock: the lock is held for the whole game run, so
// that no install, repair or rollback changes the game files meanwhile.
Result<void> run_game(const Context& ctx) {
  // Taken under the lock: an install that finished just before may have changed the game.
  VK_TRY_ASSIGN(auto snap, snapshot(ctx.games, ctx.channel, ctx.app.settings));
  if (!snap.game) {
    auto state = State::load(ctx.channel_dir());
    if (state && !state->current) {
      return fail(fmt::format("Не найдена игра рядом с лаунчером: на канале {} ничего не установлено", ctx.channel));
    }
    return fail("Не найдена игра рядом с лаунчером");
  }
  VK_TRY_ASSIGN(auto name, binary(ctx.app.settings.platform));

  queue(ctx, "play");
  play::Outcome outcome = play::run(*snap.game / os::to_path(name), ctx.app.clock);
  if (!outcome.start_error && outcome.exit_code == 0) return {};

  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(outcome.elapsed).count();
  queue(ctx, "play_error", static_cast<std::uint64_t>(std::max<decltype(seconds)>(seconds, 0)),
        play::failure_label(outcome.start_error.has_value(), outcome.exit_code, outcome.signal));

  VK_TRY_ASSIGN(auto state, State::load(ctx.channel_dir()));
  if (outcome.elapsed >= rollback_limit || !older_previous(state)) {
    if (outcome.start_error) {
      return fail("Не удалось запустить игру", *outcome.start_error);
    }
    return fail("Игра завершилась с ошибкой");
  }
  VK_TRY(checked_rollback(ctx));
  queue(ctx, "rollback");
  return fail("Сбой запуска. Восстановлена предыдущая версия.");
}

Result<void> verify_installed(const Context& ctx) {
  VK_TRY_ASSIGN(auto state, State::load(ctx.channel_dir()));
  if (!state.current) return fail("Нужна установка через лаунчер");
  VK_TRY_ASSIGN(auto text, os::read_file(ctx.channel_dir() / os::to_path(*state.current + ".json"), kMaxSignedDocument));
  VK_TRY_ASSIGN(auto release, Release::read(text));
  VK_TRY(release.validate(ctx.app.settings.platform, ctx.channel));
  return verify_recorded(ctx.channel_dir() / os::to_path(*state.current), release);
}

Result<void> roll_back_on_request(const Context& ctx) {
  VK_TRY(checked_rollback(ctx));
  queue(ctx, "rollback");
  return {};
}

}  // namespace

Result<json::Value> play(Context& ctx) {
  return locked(ctx, [&] { return run_game(ctx); });
}

Result<json::Value> verify(Context& ctx) {
  return locked(ctx, [&] { return verify_installed(ctx); });
}

Result<json::Value> rollback(Context& ctx) {
  return locked(ctx, [&] { return roll_back_on_request(ctx); });
}

}  // namespace vk::ops
