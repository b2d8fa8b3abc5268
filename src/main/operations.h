// Every operation of `action`, by the file that holds it; listed in the tables of action.cpp.
#pragma once
#include <filesystem>
#include <string_view>

#include "lib/feed.h"
#include "main/context.h"

namespace vk::ops {

// ops_basic.cpp
Result<json::Value> privacy(App& app, std::string_view channel, const std::filesystem::path& usage);
// Answers from the snapshot already in the context and takes no new one.
Result<json::Value> local(Context& ctx);
Result<json::Value> site(Context& ctx);
Result<json::Value> news(Context& ctx);
Result<json::Value> download(Context& ctx);

// ops_update.cpp
Result<json::Value> check(Context& ctx);
Result<json::Value> apply(Context& ctx);
// What "apply" and "import" share: the release server's feed of an install, which a pause ends
// and which judges documents by the trust kept in the launcher folder; and the version floor
// raised once the install is in (a failure to save it is said on stderr, not returned).
Result<Feed> install_feed(const Context& ctx);
void raise_floor_after(const Feed& source, const Release& release);

// ops_game.cpp
Result<json::Value> play(Context& ctx);
Result<json::Value> verify(Context& ctx);
// Goes back to the state's previous version under the channel's lock.
Result<json::Value> rollback(Context& ctx);

// ops_uninstall.cpp
Result<json::Value> size(Context& ctx);
// Fails at once when the lock is held, for instance by a running game.
Result<json::Value> uninstall(Context& ctx);

// ops_folder.cpp
Result<json::Value> folder(App& app, const std::filesystem::path& data, std::string_view path);
Result<json::Value> move(App& app, const std::filesystem::path& data, std::string_view path);
Result<json::Value> import(Context& ctx);

// ops_launcher.cpp
Result<json::Value> launcher_check(App& app, std::string_view channel, const std::filesystem::path& usage);
// Same reply as launcher_check, but asks the self-update to download as well.
Result<json::Value> launcher_update(App& app, std::string_view channel, const std::filesystem::path& usage);

// ops_stats.cpp
Result<json::Value> stats_on(App& app, std::string_view channel, const std::filesystem::path& usage);
Result<json::Value> stats_off(App& app, std::string_view channel, const std::filesystem::path& usage);
Result<json::Value> stats_status(App& app, std::string_view channel, const std::filesystem::path& usage);
Result<json::Value> stats_open(Context& ctx);

}  // namespace vk::ops
