// The first phase of an install: the builds that lend it chunks and files (the copy in use, the
// channel's previous build, the other channels' current builds, what stopped installs left), and
// the chunks of their files.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/install.h"
#include "lib/install/job.h"
#include "lib/release.h"
#include "lib/state.h"
#include "os/folder.h"

namespace vk::installing {

// An installed build, and where each of its files is in its release document. `listed`: its
// chunks are known from its release document; otherwise (a staging folder of another version)
// its files are read through to find them. `spare`: what a stopped install or removal left,
// named by nothing: it goes once the new build is in, or before anything is staged when the disk
// is short.
struct Lender {
  std::filesystem::path folder;
  Release release;
  std::unordered_map<std::string, std::size_t> assets;
  bool listed = true;
  bool spare = false;
};

// The copy in use with its release document, when it has a readable one, and the builds asked
// for the chunks it lacks. A source number names one of them: 0 the copy in use (`Job::game`),
// n the lender n - 1.
struct Lenders {
  std::optional<Lender> in_use;
  std::vector<Lender> builds;

  const std::filesystem::path& folder(const Job& job, std::size_t source) const {
    return source == 0 ? *job.game : builds[source - 1].folder;
  }
};

// An installed build with its release document, or nothing without a readable one.
std::optional<Lender> documented(const std::filesystem::path& build);

// The channel's previous build (and for a rollback the build in use) and the other channels'
// current builds, each with its readable release document, read side by side.
std::vector<Lender> find_lenders(const Job& job, const State& state);

// Adds to `lenders` what stopped installs left that can lend, and removes the rest of it.
Result<void> reclaim(const Job& job, const os::Folder& channel, const State& state, Lenders& lenders);

// Removes the builds and staging folders that stopped installs left, now.
Result<void> drop_spares(const os::Folder& channel, Lenders& lenders);

// Whether a hard link to the files of `source` may be made: only to the channel's own builds.
bool hard_link(const Job& job, const Lenders& lenders, std::size_t source);

// A lender's chunks of the file of `asset`, from its release document or read from the file;
// nothing when it has no such file.
Result<std::optional<Index>> borrow(Job& job, const Lender& lender, const Asset& asset);

// The chunks of the installed copy of one file, read through: digest to offset, the later
// offset winning.
Result<Index> index_file(Job& job, const std::filesystem::path& installed);

}  // namespace vk::installing
