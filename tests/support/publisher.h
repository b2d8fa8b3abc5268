// Releases for install tests: game folders published into a folder that a local release server
// serves, signed with a test key, plus hand-made releases whose chunks a test chooses itself.
#pragma once
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/feed.h"
#include "lib/release.h"
#include "tests/support/release_server.h"
#include "tests/support/signing.h"

namespace vk::test {

// `size` pseudo-random (incompressible, deterministic) bytes.
std::string noise(std::uint64_t seed, std::size_t size);

// Relative path -> content of every file of a game build.
using Files = std::map<std::string, std::string>;

// The executable's path in the releases of these tests (platform "linux").
inline constexpr const char* kGame = "voskelin.x86_64";

class Publisher {
 public:
  // Publishes releases for `platform` under `root`/"pub" and builds games in `root`/"builds";
  // starts its server.
  explicit Publisher(std::filesystem::path root, std::string platform = "linux");

  // Writes `files` as a game folder, catalogs it into the publication folder and makes its
  // signed document the channel's current one. Fails the test on error.
  // `previous`: the publish() calls (counted from 1) whose game folders the new files get patches
  // from.
  Release publish(const std::string& version, const Files& files, const std::string& channel = "stable",
                  const std::vector<int>& previous = {});
  // The game folder of publish() call `build` (counted from 1).
  std::filesystem::path build(int build) const { return root_ / "builds" / std::to_string(build); }
  // Signs `release` and makes it the current document of its channel and platform.
  void serve(const Release& release);

  // An asset made of exactly these chunks, grouped into objects of `per_object[k]` chunks
  // each (in order), with its objects written to the publication folder.
  Chunk object_of(const std::string& bytes);
  Asset asset(const std::string& path, const std::vector<std::string>& chunks,
              const std::vector<std::size_t>& per_object);

  Feed feed() const;
  ReleaseServer& server() { return *server_; }
  const TestKey& key() const { return key_; }
  const std::filesystem::path& publication() const { return publication_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path publication_;
  std::string platform_;
  TestKey key_;
  int builds_ = 0;
  std::unique_ptr<ReleaseServer> server_;
};

// The bytes of the assets of `release` in the release's own chunks that are missing from the
// file at the same path in every build of `before` (by chunk hash; nullptr counts as no build),
// and the number of requests the installer needs for them: one per run of consecutive missing
// chunks inside one object.
struct Missing {
  std::uint64_t bytes = 0;
  std::size_t requests = 0;
};
Missing missing(const Release& release, std::initializer_list<const Release*> before);

}  // namespace vk::test
