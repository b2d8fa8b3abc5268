#include "lib/install/unchanged.h"

#include <algorithm>
#include <atomic>

#include "base/pool.h"
#include "lib/verify.h"

namespace vk {

Result<std::vector<std::optional<std::size_t>>> find_unchanged(
    const Release& release, const std::vector<std::vector<std::filesystem::path>>& candidates, Pool& workers,
    const std::function<Result<void>()>& between) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!candidates[i].empty()) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return release.files[a].size > release.files[b].size; });
  std::vector<std::optional<std::size_t>> found(candidates.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  auto check = [&](std::size_t i) {
    for (std::size_t c = 0; c < candidates[i].size(); ++c) {
      if (verify_file(candidates[i][c], release.files[i])) {
        found[i] = c;
        return;
      }
    }
  };
  std::size_t helpers = std::min(workers.size(), order.size());
  for (std::size_t lane = 0; lane < helpers; ++lane) {
    workers.submit([&] {
      for (std::size_t k; !stop && (k = next.fetch_add(1)) < order.size();) check(order[k]);
    });
  }
  Result<void> going;
  for (std::size_t k; going && (k = next.fetch_add(1)) < order.size();) {
    check(order[k]);
    going = between();
  }
  stop = !going;
  workers.wait();
  VK_TRY(going);
  return found;
}

}  // namespace vk
