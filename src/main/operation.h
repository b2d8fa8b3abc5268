// What an operation receives: group A runs before the snapshot, group B after it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "main/app.h"

namespace vk {

struct Context {
  App& app;
  std::string channel;
  json::Value snapshot;                       // S
  std::optional<std::filesystem::path> game;  // F, present when installed
  std::string version;                        // V: S.version when a string, else ""
  std::filesystem::path channel_dir;          // C = G/channel
  std::filesystem::path games;                // G = D/"games"
  std::filesystem::path usage;                // U = D/"usage.json"
};

using GroupA = Result<json::Value> (*)(App& app, std::string_view channel,
                                       const std::filesystem::path& usage);
using GroupB = Result<json::Value> (*)(Context& ctx);

}  // namespace vk
