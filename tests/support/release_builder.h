// Real published releases for tests: a game folder from a list of files, and the release folder
// that the publisher's tool would write for it (objects and the signed document).
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/signature.h"
#include "lib/release.h"

namespace vk::test {

struct GameFile {
  std::string path;  // relative, "/" between components
  std::string bytes;
};

// Writes every file under `dir`, creating folders as needed; fails the test on error.
void make_game(const std::filesystem::path& dir, const std::vector<GameFile>& files);

// Builds the release of `game_dir` into `pub_dir` with `catalog` and writes
// `pub_dir`/CHANNEL-PLATFORM.signed (signature of the document by `secret_key`, then the
// document), so that `pub_dir` served as the release server's base is a complete release.
Result<Release> publish(const std::filesystem::path& game_dir, const std::filesystem::path& pub_dir,
                        std::string_view platform, std::string_view channel,
                        std::string_view version, const ed25519::SecretKey& secret_key,
                        std::string_view title = "", std::string_view notes = "");

}  // namespace vk::test
