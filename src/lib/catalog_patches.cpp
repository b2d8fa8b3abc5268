#include "lib/catalog_patches.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/digest.h"
#include "base/first_error.h"
#include "base/pool.h"
#include "lib/chunker.h"
#include "lib/patch.h"
#include "os/file.h"
#include "os/path_text.h"
#include "os/walk.h"
#include "os/whole_file.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// A file of an earlier release: its digest and those of its chunks.
struct Earlier {
  fs::path path;
  std::string relative;
  std::uint64_t size = 0;
  std::string hash;
  std::unordered_set<std::string> chunks;
};

Result<std::string> read_all(const fs::path& path) {
  VK_TRY_ASSIGN(os::File file, os::File::open(path, os::File::Mode::read));
  VK_TRY_ASSIGN(std::uint64_t size, file.size());
  std::string bytes(size, '\0');
  for (std::size_t at = 0; at < bytes.size();) {
    VK_TRY_ASSIGN(std::size_t got, file.read({reinterpret_cast<std::uint8_t*>(bytes.data()) + at, bytes.size() - at}));
    if (got == 0) return fail(os::path_text(path) + ": changed while it was read");
    at += got;
  }
  return bytes;
}

Result<void> index(Earlier& earlier) {
  VK_TRY_ASSIGN(os::File file, os::File::open(earlier.path, os::File::Mode::read));
  Sha256 whole;
  Chunker chunker(file);
  for (;;) {
    VK_TRY_ASSIGN(auto piece, chunker.next());
    if (!piece) break;
    whole.update(piece->bytes);
    earlier.chunks.insert(digest(piece->bytes));
  }
  earlier.hash = whole.finish();
  return {};
}

// The regular files of an earlier game folder, by path, indexed on `threads` threads.
Result<std::vector<Earlier>> earlier_files(const fs::path& folder, unsigned threads) {
  std::vector<Earlier> files;
  VK_TRY(os::walk(folder, [&](const os::WalkEntry& entry) -> Result<void> {
    if (entry.kind == os::WalkEntry::Kind::file && entry.size > 0) files.push_back({entry.path, entry.relative, entry.size, {}, {}});
    return {};
  }));
  FirstError failed;
  {
    Pool pool(threads);
    for (std::size_t i = 0; i < files.size(); ++i) {
      pool.submit([&, i] {
        if (auto indexed = index(files[i]); !indexed) failed.fail(i, std::move(indexed).error());
      });
    }
    pool.wait();
  }
  VK_TRY(std::move(failed).result());
  return files;
}

constexpr std::uint64_t kLargestReference = std::uint64_t{1} << 31;

// Bytes of files held by the patches being made at most; a larger pair of files is made alone.
constexpr std::uint64_t kHeldBytes = std::uint64_t{2} << 30;

// The bytes the patches being made hold, kept within kHeldBytes.
class Budget {
 public:
  // Waits until `bytes` more fit, or nothing else is held.
  std::uint64_t take(std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return held_ == 0 || held_ + bytes <= kHeldBytes; });
    held_ += bytes;
    return bytes;
  }
  void give(std::uint64_t bytes) {
    {
      std::lock_guard lock(mutex_);
      held_ -= bytes;
    }
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t held_ = 0;
};

// The chunk bytes of `asset` that `reference` lacks: what an update from it downloads.
std::uint64_t missing_bytes(const Asset& asset, const Earlier& reference) {
  std::uint64_t bytes = 0;
  for (const Chunk& chunk : asset.chunks) {
    if (!reference.chunks.contains(chunk.hash.str())) bytes += chunk.size;
  }
  return bytes;
}

// The earlier file that `asset` is to be patched from in one earlier folder, or nullptr.
const Earlier* reference_of(const Asset& asset, const std::vector<Earlier>& files,
                            const std::unordered_map<std::string, std::size_t>& by_path,
                            const std::unordered_set<std::string>& new_paths) {
  if (auto same = by_path.find(asset.path); same != by_path.end()) return &files[same->second];
  const Earlier* best = nullptr;
  std::size_t shared_best = 0;
  for (const Earlier& file : files) {
    if (new_paths.contains(file.relative)) continue;
    std::size_t shared = 0;
    for (const Chunk& chunk : asset.chunks) shared += file.chunks.contains(chunk.hash.str());
    if (shared > shared_best) {
      best = &file;
      shared_best = shared;
    }
  }
  return best;
}

}  // namespace

Result<void> add_patches(Release& release, const fs::path& game, const std::vector<fs::path>& previous,
                         const fs::path& objects_folder, const CatalogOptions& options) {
  const unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  std::unordered_set<std::string> new_paths, new_hashes;
  for (const Asset& asset : release.files) {
    new_paths.insert(asset.path);
    new_hashes.insert(asset.hash.str());
  }
  // Per file of the release, the references it is patched from, in the order of `previous`.
  std::vector<std::vector<Earlier>> folders;
  std::vector<std::vector<const Earlier*>> references(release.files.size());
  for (const fs::path& folder : previous) {
    VK_TRY_ASSIGN(folders.emplace_back(), earlier_files(folder, threads));
  }
  for (const auto& files : folders) {
    std::unordered_map<std::string, std::size_t> by_path;
    std::unordered_set<std::string> held;
    for (std::size_t i = 0; i < files.size(); ++i) {
      by_path.emplace(files[i].relative, i);
      held.insert(files[i].hash);
    }
    for (std::size_t i = 0; i < release.files.size(); ++i) {
      const Asset& asset = release.files[i];
      // A file the earlier build holds under any path is copied from it whole.
      if (asset.size == 0 || held.contains(asset.hash.str())) continue;
      const Earlier* reference = reference_of(asset, files, by_path, new_paths);
      if (!reference) continue;
      auto& list = references[i];
      if (std::none_of(list.begin(), list.end(), [&](const Earlier* e) { return e->hash == reference->hash; })) {
        list.push_back(reference);
      }
    }
  }

  // The largest files first, a few at a time: each holds both versions and zstd's tables.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < release.files.size(); ++i) {
    if (!references[i].empty()) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return release.files[a].size > release.files[b].size; });
  std::vector<std::vector<std::optional<Patch>>> made(release.files.size());
  FirstError failed;
  std::mutex saved;
  Budget budget;
  auto work = [&](std::size_t i) -> Result<void> {
    Asset& asset = release.files[i];
    // The new file and its largest reference.
    std::uint64_t largest = 0;
    for (const Earlier* reference : references[i]) largest = std::max<std::uint64_t>(largest, reference->size);
    const std::uint64_t held = budget.take(asset.size + largest);
    struct Give {
      Budget& budget;
      std::uint64_t bytes;
      ~Give() { budget.give(bytes); }
    } give{budget, held};
    VK_TRY_ASSIGN(const std::string target, read_all(game / os::to_path(asset.path)));
    made[i].resize(references[i].size());
    for (std::size_t r = 0; r < references[i].size(); ++r) {
      const Earlier& reference = *references[i][r];
      const std::uint64_t chunk_bytes = missing_bytes(asset, reference);
      // zstd's window reaches back 2 GiB at most: from a larger earlier file the new one could not
      // reach its own place in it.
      if (chunk_bytes == 0 || reference.size >= kLargestReference) continue;
      VK_TRY_ASSIGN(const std::string earlier, read_all(reference.path));
      auto as_bytes = [](const std::string& s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
      };
      // Under the share of the chunk bytes, and within the 4 GiB of an object that launchers ask for.
      const std::uint64_t share = (chunk_bytes * options.patch_percent - 1) / 100;
      const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(share, UINT32_MAX));
      VK_TRY_ASSIGN(const std::string bytes, patch::make(as_bytes(earlier), as_bytes(target), limit));
      if (bytes.empty()) continue;
      const std::string hash = digest(bytes);
      VK_TRY(os::save(objects_folder / os::to_path(hash), bytes));
      if (options.saved) {
        std::lock_guard lock(saved);
        options.saved(bytes.size());
      }
      made[i][r] = Patch{reference.hash, bytes.size(), hash};
    }
    return {};
  };
  {
    Pool pool(std::min(threads, 4u));
    for (std::size_t i : order) {
      pool.submit([&, i] {
        if (!failed.needed(i)) return;
        if (auto done = work(i); !done) failed.fail(i, std::move(done).error());
      });
    }
    pool.wait();
  }
  VK_TRY(std::move(failed).result());
  for (std::size_t i : order) {
    for (auto& patch : made[i]) {
      if (patch && release.files[i].patches.size() < kMaxPatches) release.files[i].patches.push_back(std::move(*patch));
    }
  }
  return {};
}

}  // namespace vk
