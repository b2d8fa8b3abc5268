// What every phase of an install reads: the release, where it goes and how, fixed before the
// first phase, with the threads they share and the progress record each of them moves on.
#pragma once
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "lib/feed.h"
#include "lib/install.h"
#include "lib/install/read_ahead.h"
#include "lib/release.h"
#include "os/folder.h"
#include "os/path_text.h"

namespace vk::installing {

// Whether anything is at `path`, a link as itself.
inline bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// The version text of a version folder's name: what comes before "-repair-".
inline std::string_view version_of(std::string_view name) { return name.substr(0, name.find("-repair-")); }

struct Job {
  // `mend`: `release` is the document of the channel's previous build `game`, which is to become
  // current again; the caller holds the lock.
  Job(const std::filesystem::path& channel_folder, const std::optional<std::filesystem::path>& in_use,
      const std::vector<std::filesystem::path>& other_channels, const Feed& release_feed, const Release& release_made,
      const Reporter& report_to, const Space& space_left, os::LinkWays link_ways, bool mend_previous)
      : channel(channel_folder), game(in_use), others(other_channels), feed(release_feed), release(release_made),
        space(space_left), ways(link_ways), mend(mend_previous), staging_name("." + release_made.version + ".partial"),
        reporter(report_to), pipeline(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 6)) {}

  Result<void> report() { return reporter(progress); }
  std::filesystem::path staging() const { return channel / os::to_path(staging_name); }

  const std::filesystem::path& channel;
  const std::optional<std::filesystem::path>& game;
  const std::vector<std::filesystem::path>& others;
  const Feed& feed;
  const Release& release;
  const Space& space;
  const os::LinkWays ways;
  const bool mend;
  const std::string staging_name;
  // The release is the version of the build in use: a repair, which keeps `previous` as it is.
  bool repair = false;
  // The release document as it is stored beside the build: its SHA-256, which marks the staging
  // folder as this release's, and its size. The text itself is written again for the final
  // check to store, so that the install does not hold a second copy of the release all along.
  std::string marker;
  std::uint64_t document_size = 0;
  std::string executable;  // the game's executable in the release, relative
  const Reporter& reporter;
  Progress progress;
  std::uint64_t wasted_before = 0;  // the feed's count of bytes dropped when the install began
  Pipeline pipeline;
};

}  // namespace vk::installing
