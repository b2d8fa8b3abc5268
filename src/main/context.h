// What an operation receives: group A runs before the snapshot, group B after it.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "main/app.h"
#include "main/snapshot.h"
#include "os/path_text.h"

namespace vk {

struct Context {
  App& app;
  std::string channel;
  Snapshot snapshot;            // S, with the game folder F
  std::filesystem::path games;  // G: the games folder, D/"games" unless the player chose another
  std::filesystem::path usage;  // U = D/"usage.json"
  std::filesystem::path data;   // D
  std::string path;             // the folder of "import"

  // C = G/channel.
  std::filesystem::path channel_dir() const { return games / os::to_path(channel); }
  // V: S.version, or "" when none is known.
  std::string version() const { return snapshot.version_text(); }
  // The launcher's own folder, D/"launcher".
  std::filesystem::path launcher_dir() const { return data / "launcher"; }
};

using GroupA = Result<json::Value> (*)(App& app, std::string_view channel,
                                       const std::filesystem::path& usage);
using GroupB = Result<json::Value> (*)(Context& ctx);

}  // namespace vk
