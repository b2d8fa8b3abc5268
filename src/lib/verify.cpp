#include "lib/verify.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/first_error.h"
#include "base/pool.h"
#include "base/text.h"
#include "os/folder.h"

namespace vk {

Result<void> verify_file(const std::filesystem::path& folder, const Asset& asset) {
  // Only a regular file counts, reached without following a link: a link inside the folder would
  // let bytes from anywhere pass for the build.
  // The path comes from the release document: shown only as printable text.
  auto root = os::Folder::open(folder);
  if (!root) return fail("Нет файла " + printable(asset.path), root.error());
  auto file = os::open_below(*root, asset.path);
  if (!file) return fail("Нет файла " + printable(asset.path), file.error());
  file->will_read_through();
  // A buffer no larger than the file needs (one byte more shows a longer file): a build holds
  // thousands of small files.
  std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(1024 * 1024, asset.size + 1));
  Sha256 sha;
  std::uint64_t count = 0;
  // Reading stops as soon as the file is longer than it should be.
  while (count <= asset.size) {
    VK_TRY_ASSIGN(auto n, file->read(buffer));
    if (n == 0) break;
    sha.update(std::span(buffer).first(n));
    count += n;
  }
  if (count != asset.size || sha.finish() != asset.hash) return fail("Повреждён файл " + printable(asset.path));
  return {};
}

Result<void> verify(const std::filesystem::path& folder, const Release& release) {
  std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  try {
    Pool workers(std::min(threads, std::max<std::size_t>(release.files.size(), 1)));
    return verify(folder, release, workers);
  } catch (const std::exception& e) {
    // Out of threads: nothing else in here throws.
    return fail(e.what());
  }
}

Result<void> verify(const std::filesystem::path& folder, const Release& release, Pool& workers,
                    const std::vector<bool>& checked, const std::function<void(std::uint64_t)>& passed) {
  // The largest files first, so that no lane is left with a long file at the end while the
  // others wait.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < release.files.size(); ++i) {
    if (i >= checked.size() || !checked[i]) order.push_back(i);
  }
  const std::size_t count = order.size();
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return release.files[a].size > release.files[b].size; });
  // Whatever order the files are taken in, the error reported is that of the first failing asset
  // in the release's order: an asset after a known failure is skipped, one before it is checked.
  FirstError failed;
  std::atomic<std::size_t> next{0};
  std::size_t lanes = std::min(workers.size(), count);
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    workers.submit([&] {
      for (std::size_t k; (k = next.fetch_add(1)) < count;) {
        std::size_t i = order[k];
        if (!failed.needed(i)) continue;
        if (auto result = verify_file(folder, release.files[i]); !result) {
          failed.fail(i, std::move(result).error());
        } else if (passed) {
          passed(release.files[i].size);
        }
      }
    });
  }
  workers.wait();
  return std::move(failed).result();
}

}  // namespace vk
