#include "lib/download_size.h"

#include <algorithm>
#include <optional>

#include "lib/feed.h"
#include "lib/install.h"
#include "lib/state.h"
#include "os/path_text.h"
#include "os/whole_file.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

std::optional<Release> stored_document(const fs::path& build) {
  auto text = os::read_file(fs::path(build) += ".json", kMaxSignedDocument);
  if (!text) return std::nullopt;
  auto release = Release::read(*text);
  if (!release) return std::nullopt;
  return std::move(*release);
}

}  // namespace

Result<std::uint64_t> download_size(const Release& release, const std::vector<fs::path>& builds) {
  struct Lender {
    fs::path folder;
    Release release;
  };
  std::vector<Lender> lenders;
  for (const auto& build : builds) {
    if (auto document = stored_document(build)) lenders.push_back({build, std::move(*document)});
  }
  std::uint64_t total = 0;
  for (const Asset& asset : release.files) {
    std::vector<Index> held;
    for (const Lender& lender : lenders) {
      auto listed = std::find_if(lender.release.files.begin(), lender.release.files.end(),
                                 [&](const Asset& theirs) { return theirs.path == asset.path; });
      std::error_code ec;
      if (listed == lender.release.files.end() || !fs::is_regular_file(lender.folder / os::to_path(asset.path), ec)) continue;
      Index chunks;
      std::uint64_t offset = 0;
      for (const Chunk& chunk : listed->chunks) {
        chunks.insert_or_assign(chunk.hash.str(), offset);
        offset += chunk.size;
      }
      held.push_back(std::move(chunks));
    }
    VK_TRY_ASSIGN(auto steps, plan(asset, 0, held));
    for (const Step& step : steps) {
      if (step.kind == Step::Kind::fetch) total += step.end - step.start;
    }
  }
  return total;
}

std::vector<fs::path> lending_builds(const fs::path& channel, const std::vector<fs::path>& others) {
  std::vector<fs::path> builds;
  auto lend = [&](const fs::path& build) {
    if (std::find(builds.begin(), builds.end(), build) == builds.end()) builds.push_back(build);
  };
  if (auto state = State::load(channel)) {
    if (state->current) lend(channel / os::to_path(*state->current));
    if (state->previous) lend(channel / os::to_path(*state->previous));
  }
  for (const auto& other : others) {
    if (auto theirs = State::load(other); theirs && theirs->current) lend(other / os::to_path(*theirs->current));
  }
  return builds;
}

}  // namespace vk
