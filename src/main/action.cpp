/*
 * Turns a call that names an operation into its result. action_arguments() checks the JSON and
 * fills an ActionCall; answer_now() settles "pause" and "limit" at once, and the other operations
 * go to work(), which looks the name up in three tables. They are searched in the order of what
 * their entries need: the data folder, then the usage file, then a snapshot of the channel.
 */
#include "main/action.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/http.h"

#include "lib/games_folder.h"
#include "lib/move.h"
#include "main/operations.h"
#include "main/snapshot.h"

namespace vk {

Stop PAUSED("На паузе. Загрузка продолжится с сохранённого блока.");

namespace {

namespace fs = std::filesystem;

struct EntryA {
  std::string_view op;
  GroupA run;
};
struct EntryB {
  std::string_view op;
  GroupB run;
};

// Group A: run before the snapshot, without it.
constexpr EntryA group_a[] = {
    {"privacy", ops::privacy},
    {"stats_on", ops::stats_on},
    {"stats_off", ops::stats_off},
    {"stats_status", ops::stats_status},
    {"launcher_check", ops::launcher_check},
    {"launcher_update", ops::launcher_update},
};

// Of the games folder: run before the snapshot, with the data folder and the path of the call.
struct EntryF {
  std::string_view op;
  Result<json::Value> (*run)(App& app, const fs::path& data, std::string_view path);
};
constexpr EntryF folder_ops[] = {
    {"folder", ops::folder},
    {"move", ops::move},
};

// Group B: run with the channel's snapshot, taken just before.
constexpr EntryB group_b[] = {
    {"local", ops::local},
    {"site", ops::site},
    {"news", ops::news},
    {"download", ops::download},
    {"check", ops::check},
    {"apply", ops::apply},
    {"play", ops::play},
    {"verify", ops::verify},
    {"rollback", ops::rollback},
    {"size", ops::size},
    {"uninstall", ops::uninstall},
    {"stats_open", ops::stats_open},
    {"import", ops::import},
};

Error argument_error(std::string_view command, std::string_view detail) {
  return Error(fmt::format("invalid arguments for command \"{}\": {}", command, detail));
}

}  // namespace

// Values come back in the order of `keys`, which lets callers pick them by position. The first key
// that is missing or not a string ends the reading; keys not asked for are ignored.
Result<std::vector<std::string>> string_arguments(std::string_view command, const json::Value& args,
                                                  std::initializer_list<std::string_view> keys) {
  auto refuse = [command](std::string_view detail) { return std::unexpected(argument_error(command, detail)); };
  if (!args.is_object()) return refuse("expected an object");
  std::vector<std::string> values;
  for (std::string_view key : keys) {
    auto it = args.find(key);
    if (it == args.end()) return refuse(fmt::format("missing key \"{}\"", key));
    if (!it->is_string()) return refuse(fmt::format("\"{}\" must be a string, found {}", key, it->type_name()));
    values.push_back(it->get<std::string>());
  }
  return values;
}

Result<ActionCall> action_arguments(const json::Value& args) {
  VK_TRY_ASSIGN(auto values, string_arguments("action", args, {"op", "channel"}));
  ActionCall call{std::move(values[0]), std::move(values[1])};
  if (auto it = args.find("limit"); it != args.end()) {
    // is_number() comes first, so that get<double>() is asked only of a number. 0 is accepted; a
    // negative or infinite limit is refused.
    if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() < 0) {
      return std::unexpected(argument_error(
          "action", fmt::format("\"limit\" must be a number of 0 or more, found {}", json::write(*it))));
    }
    call.limit = it->get<double>();
  }
  if (auto it = args.find("path"); it != args.end()) {
    if (!it->is_string()) {
      return std::unexpected(argument_error("action", fmt::format("\"path\" must be a string, found {}", it->type_name())));
    }
    call.path = it->get<std::string>();
  }
  return call;
}

bool pause_now(std::string_view op) {
  if (op != "pause") return false;
  PAUSED.store(true, std::memory_order_relaxed);
  return true;
}

void set_limit(double mbps) {
  // Any limit above zero lets at least a byte a second through; a huge one is no limit at all.
  double bytes = std::clamp(mbps * 1e6, 0.0, 1e18);
  // `mbps` counts millions of bytes: 2.5 gives 2500000, while 0.0000001 gives 0.1, which the cast
  // cuts to 0 and max() lifts to 1, since 0 is passed on only for a limit of zero or less. The
  // bound of 1e18 keeps the cast within 64 bits.
  http::set_download_limit(mbps > 0 ? std::max<std::uint64_t>(static_cast<std::uint64_t>(bytes), 1) : 0);
}

// True when the call is finished here; false leaves it to work(), whose tables hold neither
// "pause" nor "limit". A "limit" call without its number counts as 0.
bool answer_now(const ActionCall& call) {
  if (call.op != "limit") return pause_now(call.op);
  set_limit(call.limit.value_or(0));
  return true;
}

std::vector<std::string_view> operation_names() {
  // These two stand in no table, so they are written out; a new table entry is listed without a
  // change here.
  std::vector<std::string_view> names = {"pause", "limit"};
  for (const auto& entry : group_a) names.push_back(entry.op);
  for (const auto& entry : folder_ops) names.push_back(entry.op);
  for (const auto& entry : group_b) names.push_back(entry.op);
  return names;
}

Result<json::Value> work(App& app, std::string_view op, std::string_view channel, std::string_view path) {
  if (channel != "stable" && channel != "beta") return fail("Неизвестный канал");
  VK_TRY_ASSIGN(auto data, app.data_folder());
  fs::path usage = data / "usage.json";
  // A move cut off after its switch left the old copies: they go now, or at a later call when
  // the game runs from there. The setting names whole builds either way.
  (void)finish_move(data);
  // An empty path counts as a missing one for these two; "folder" gets through without a path.
  if ((op == "move" || op == "import") && path.empty()) {
    return std::unexpected(argument_error("action", "missing key \"path\""));
  }
  for (const auto& entry : folder_ops) {
    if (entry.op == op) return entry.run(app, data, path);
  }

  for (const auto& entry : group_a) {
    if (entry.op == op) return entry.run(app, channel, usage);
  }

  // Resolved this late so that the operations above still run when the games folder or the
  // snapshot fails. An unknown name gets this far too and is refused after the snapshot.
  VK_TRY_ASSIGN(fs::path games, games_folder(data));
  VK_TRY_ASSIGN(auto snap, snapshot(games, channel, app.settings));

  for (const auto& entry : group_b) {
    if (entry.op != op) continue;
    // `snap` is moved from inside a loop, which holds because this same pass returns.
    Context ctx{.app = app,
                .channel = std::string(channel),
                .snapshot = std::move(snap),
                .games = games,
                .usage = usage,
                .data = data,
                .path = std::string(path)};
    return entry.run(ctx);
  }
  return fail("Неизвестная команда");
}

}  // namespace vk
