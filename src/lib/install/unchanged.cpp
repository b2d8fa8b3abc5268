/*
 * Looks for each file's match in rounds: a round gathers one candidate folder per file still
 * without a match and has check_files() check them as one batch. A match takes its file out of
 * later rounds, so the earliest good candidate wins.
 */
#include "lib/install/unchanged.h"

#include <map>

#include "base/pool.h"
#include "lib/verify.h"
#include "os/folder.h"

namespace vk {

Result<std::vector<std::optional<std::size_t>>> find_unchanged(
    const Release& release, const std::vector<std::vector<std::filesystem::path>>& candidates, Pool& workers,
    const std::function<Result<void>()>& between, std::vector<std::optional<os::Identity>>* seen) {
  std::vector<std::optional<std::size_t>> found(candidates.size());
  if (seen) seen->assign(candidates.size(), std::nullopt);
  // Each folder opened once; one that does not open holds nothing.
  std::map<std::filesystem::path, std::optional<os::Folder>> folders;
  auto folder = [&](const std::filesystem::path& path) -> const os::Folder* {
    auto [at, added] = folders.try_emplace(path);
    if (added) {
      if (auto opened = os::Folder::open(path)) at->second.emplace(std::move(*opened));
    }
    // Map entries stay in place as others are added, so the pointers held in `asked` remain valid.
    return at->second ? &*at->second : nullptr;
  };
  // Round r asks every file not found yet its r-th candidate, all side by side.
  for (std::size_t round = 0;; ++round) {
    std::vector<FileToCheck> asked;
    // Asset numbers behind the entries of `asked`: with file 0 already found, asked[0] may be file
    // 1.
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (found[i] || round >= candidates[i].size()) continue;
      const os::Folder* root = folder(candidates[i][round]);
      if (!root) continue;
      asked.push_back({root, &release.files[i]});
      index.push_back(i);
    }
    // Worked out before this round's matches are known: a single file with two candidates, found
    // in round 0, still leads to round 1, which asks nothing and ends the loop.
    bool more = false;
    for (std::size_t i = 0; i < candidates.size(); ++i) more = more || (!found[i] && round + 1 < candidates[i].size());
    if (!asked.empty()) {
      VK_TRY_ASSIGN(const auto checked, check_files(asked, workers, between));
      for (std::size_t k = 0; k < checked.size(); ++k) {
        if (checked[k].found != FileChecked::Found::good) continue;
        found[index[k]] = round;
        if (seen) (*seen)[index[k]] = checked[k].seen;
      }
    }
    if (!more) break;
  }
  return found;
}

}  // namespace vk
