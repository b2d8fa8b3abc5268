/*
 * Pairs each file of the release with the installed folders that may already hold it, then settles
 * which one really does. The first pass goes by release documents, or by size alone, and
 * provisionally takes the first match; the second replaces that guess with the outcome of an
 * earlier check, a build's record or a full read. Both passes share the per-asset lists in
 * Candidates, where a folder and its source number sit at the same index.
 */
#include "lib/install/candidates.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "lib/checked.h"
#include "lib/install/unchanged.h"
#include "os/path_text.h"

namespace vk::installing {

namespace fs = std::filesystem;

Candidates find_candidates(const Job& job, const Lenders& lenders, const std::vector<Kept>& kept) {
  auto lists = [](const Lender& build, const Asset& asset) {
    auto found = build.assets.find(asset.path);
    if (found == build.assets.end()) return false;
    const Asset& listed = build.release.files[found->second];
    return listed.size == asset.size && listed.hash == asset.hash;
  };
  const std::size_t count = job.release.files.size();
  Candidates out{std::vector<std::vector<fs::path>>(count), std::vector<std::vector<std::size_t>>(count),
                 std::vector<std::optional<std::size_t>>(count), std::vector<bool>(count)};
  for (std::size_t i = 0; i < count; ++i) {
    const Asset& asset = job.release.files[i];
    // An asset with staged bytes gets no candidates, so its lists stay empty and `unchanged`
    // unset.
    if (kept[i].bytes > 0 || kept[i].whole) continue;
    auto add = [&](const fs::path& folder, std::size_t source) {
      out.folders[i].push_back(folder);
      out.sources[i].push_back(source);
    };
    if (job.game) {
      std::error_code ec;
      // Without a release document only the size is compared, so a match here may still differ in
      // content.
      if (lenders.in_use ? lists(*lenders.in_use, asset)
                         : fs::file_size(*job.game / os::to_path(asset.path), ec) == asset.size && !ec) {
        add(*job.game, 0);
      }
    }
    for (std::size_t l = 0; l < lenders.builds.size(); ++l) {
      // Source 0 is the copy in use, so the build at index l becomes source l + 1.
      if (lists(lenders.builds[l], asset)) add(lenders.builds[l].folder, l + 1);
    }
    if (!out.sources[i].empty()) out.unchanged[i] = out.sources[i].front();
  }
  return out;
}

Result<bool> confirm_unchanged(Job& job, const Intact& intact, Candidates& candidates) {
  if (std::all_of(candidates.folders.begin(), candidates.folders.end(), [](const auto& c) { return c.empty(); })) {
    return false;
  }
  job.progress.phase = "Проверяем файлы";
  auto asked = candidates.folders;
  // How many leading candidates were dropped from `asked`; added back when an index into it is
  // looked up in `sources`. With sources {0, 2, 3} and 0 found damaged, index 1 in `asked` means
  // sources[1 + 1], which is 3.
  std::vector<std::size_t> passed(asked.size(), 0);
  auto checked = [&](std::size_t i) -> std::optional<bool> {
    if (i >= intact.files.size() || candidates.sources[i].empty() || candidates.sources[i].front() != 0) {
      return std::nullopt;
    }
    return intact.files[i];
  };
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (auto known = checked(i)) {
      // A copy known to be good leaves nothing to ask; a damaged one drops only itself, and the
      // other builds stay in the running.
      asked[i].erase(asked[i].begin(), *known ? asked[i].end() : asked[i].begin() + 1);
      passed[i] = 1;
    }
  }
  // A copy that its build's record still holds is taken as it is; the others are read.
  std::map<fs::path, std::pair<CheckedRecord, std::optional<os::Folder>>> builds;
  std::vector<std::optional<std::size_t>> held(asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const Asset& asset = job.release.files[i];
    for (std::size_t c = 0; c < asked[i].size() && !held[i]; ++c) {
      auto [at, added] = builds.try_emplace(asked[i][c]);
      auto& [record, root] = at->second;
      if (added) {
        record = CheckedRecord::load(asked[i][c]);
        if (auto opened = os::Folder::open(asked[i][c]); opened && !record.empty()) root.emplace(std::move(*opened));
      }
      // No root means the folder did not open or its record is empty; its copies stay in `asked`
      // to be read.
      if (!root) continue;
      auto file = os::open_below(*root, asset.path);
      if (!file) continue;
      if (auto seen = file->identity(); seen && record.holds(asset, *seen)) held[i] = c;
    }
    if (held[i]) asked[i].clear();
  }
  VK_TRY_ASSIGN(const auto found, find_unchanged(job.release, asked, job.pipeline.workers(), [&] { return job.report(); }));
  const auto taken = candidates.unchanged;
  for (std::size_t i = 0; i < found.size(); ++i) {
    candidates.trusted[i] = held[i].has_value();
    if (held[i]) {
      candidates.unchanged[i] = candidates.sources[i][*held[i] + passed[i]];
    } else if (auto known = checked(i); known && *known) {
      candidates.unchanged[i] = 0;
    } else {
      candidates.unchanged[i] =
          found[i] ? std::optional(candidates.sources[i][*found[i] + passed[i]]) : std::nullopt;
    }
  }
  // Compared with the provisional choice, since the caller's space estimate rested on it.
  return candidates.unchanged != taken;
}

}  // namespace vk::installing
