#include "lib/catalog.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/digest.h"
#include "base/text.h"
#include "lib/chunker.h"
#include "os/file.h"
#include "os/files.h"
#include "os/system_error.h"
#include "os/walk.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

struct Job {
  fs::path path;
  std::string relative;
  std::uint64_t size = 0;
};

// The objects folder shared by the working threads: each distinct object is saved once.
class ObjectStore {
 public:
  explicit ObjectStore(fs::path folder) : folder_(std::move(folder)) {}

  Result<void> store(const std::string& hash, std::string_view bytes) {
    {
      std::lock_guard lock(mutex_);
      if (!stored_.insert(hash).second) return {};
    }
    fs::path target = folder_ / hash;
    if (auto saved = os::save(target, bytes); !saved) {
      std::lock_guard lock(mutex_);
      stored_.erase(hash);
      return fail(target.string(), std::move(saved).error());
    }
    return {};
  }

 private:
  fs::path folder_;
  std::mutex mutex_;
  std::unordered_set<std::string> stored_;
};

class Progress {
 public:
  Progress(const CatalogOptions& options, std::uint64_t total) : options_(options), total_(total) {}
  void add(std::uint64_t bytes) {
    if (!options_.progress) return;
    std::lock_guard lock(mutex_);
    done_ += bytes;
    options_.progress(done_, total_);
  }

 private:
  const CatalogOptions& options_;
  std::uint64_t total_;
  std::mutex mutex_;
  std::uint64_t done_ = 0;
};

// One file, read once. `buffer` is the object being filled, kept by the thread between files so
// that its memory is reused.
Result<Asset> build_asset(const Job& job, ObjectStore& objects, std::string& buffer,
                          Progress& progress) {
  auto file = os::File::open(job.path, os::File::Mode::read);
  if (!file) return fail(job.path.string(), std::move(file).error());
  Asset asset;
  asset.path = job.relative;
  Sha256 whole;
  buffer.clear();
  std::size_t first_chunk = 0;  // the first chunk of the object in `buffer`

  // The whole-file hash is fed object by object (the same bytes in the same order); an object
  // of one chunk has that chunk's hash, and a file of one object has the object's.
  auto flush = [&]() -> Result<void> {
    if (buffer.empty()) return {};
    std::string hash = asset.chunks.size() - first_chunk == 1 ? asset.chunks.back().hash
                                                              : digest(buffer);
    VK_TRY(objects.store(hash, buffer));
    whole.update(buffer);
    asset.objects.push_back(Chunk{static_cast<std::uint32_t>(buffer.size()), std::move(hash)});
    asset.size += buffer.size();
    buffer.clear();
    first_chunk = asset.chunks.size();
    return {};
  };

  auto chunker = chunks(*file);
  for (;;) {
    auto piece = chunker.next();
    if (!piece) return fail(job.path.string(), std::move(piece).error());
    if (!*piece) break;
    std::span<const std::uint8_t> bytes = (*piece)->bytes;
    buffer.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    asset.chunks.push_back(Chunk{static_cast<std::uint32_t>(bytes.size()), digest(bytes)});
    progress.add(bytes.size());
    if (buffer.size() >= kObjectHardLimit ||
        (buffer.size() >= kObjectSoftLimit && (bytes.back() & 0x0f) == 0)) {
      VK_TRY(flush());
    }
  }
  VK_TRY(flush());
  asset.hash = asset.objects.size() == 1 ? asset.objects.front().hash : whole.finish();
  return asset;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

// Every file to read, in walk order, and the error that ended the walk, if any.
std::pair<std::vector<Job>, Result<void>> files_of(const fs::path& game) {
  std::vector<Job> jobs;
  Result<void> walked = os::walk(game, [&](const os::WalkEntry& entry) -> Result<void> {
    using Kind = os::WalkEntry::Kind;
    if (entry.kind == Kind::folder) return {};
    if (entry.name == ".DS_Store") return {};
    if (entry.kind == Kind::link) return fail("Ссылка вместо файла " + debug_quoted(entry.path.string()));
    if (!is_utf8(entry.relative)) return fail("Имя файла не UTF-8");
    if (entry.kind != Kind::file) return fail(entry.path.string(), Error("not a regular file"));
    jobs.push_back(Job{entry.path, entry.relative, entry.size});
    return {};
  });
  return {std::move(jobs), std::move(walked)};
}

}  // namespace

Result<void> flush_object(const fs::path& objects, std::string& buffer, std::vector<Chunk>& list) {
  if (buffer.empty()) return {};
  std::string hash = digest(buffer);
  fs::path target = objects / hash;
  if (auto saved = os::save(target, buffer); !saved) return fail(target.string(), std::move(saved).error());
  list.push_back(Chunk{static_cast<std::uint32_t>(buffer.size()), std::move(hash)});
  buffer.clear();
  return {};
}

Result<Release> catalog(const fs::path& game, const fs::path& publication, std::string platform,
                        std::string channel, std::string version, std::string title,
                        std::string notes, const CatalogOptions& options) {
  std::error_code ec;
  fs::path objects_folder = publication / "objects";
  fs::create_directories(objects_folder, ec);
  if (ec) return fail(objects_folder.string(), os::system_error(ec));
  fs::path canonical_publication = fs::canonical(publication, ec);
  if (ec) return fail(publication.string(), os::system_error(ec));
  fs::path canonical_game = fs::canonical(game, ec);
  if (ec) return fail(game.string(), os::system_error(ec));
  if (is_within(canonical_publication, canonical_game)) return fail("Каталог публикации внутри игры");

  auto [jobs, walked] = files_of(game);
  std::uint64_t total = 0;
  for (const Job& job : jobs) total += job.size;

  // Files are read in parallel; each result has its place in walk order, so the release does not
  // depend on which thread finished first. After an error no file later in walk order is
  // started, and the error of the earliest file wins, as in a run that reads the files one after
  // another (objects of later files that were already under way stay, like every object written).
  ObjectStore objects(objects_folder);
  Progress progress(options, total);
  std::vector<std::optional<Result<Asset>>> assets(jobs.size());
  // The largest files start first: their reading and writing then overlaps the many small saves
  // (each waits for the device) of the small files instead of following them.
  std::vector<std::size_t> order(jobs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return jobs[a].size > jobs[b].size; });
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failed{SIZE_MAX};
  auto work = [&] {
    std::string buffer;
    for (;;) {
      std::size_t taken = next.fetch_add(1);
      if (taken >= order.size()) return;
      std::size_t i = order[taken];
      if (i > first_failed.load()) continue;
      assets[i] = build_asset(jobs[i], objects, buffer, progress);
      if (!*assets[i]) {
        std::size_t seen = first_failed.load();
        while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };
  unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, jobs.size()));
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(work);
    work();
  }

  Release release{std::move(platform), std::move(channel), std::move(version), std::move(title),
                  std::move(notes), {}};
  release.files.reserve(jobs.size());
  for (auto& asset : assets) {
    if (!asset) break;  // not started: an earlier file failed
    if (!*asset) return std::unexpected(std::move(*asset).error());
    release.files.push_back(std::move(**asset));
  }
  if (!walked) return std::unexpected(std::move(walked).error());
  VK_TRY(release.validate(release.platform, release.channel));
  return release;
}

}  // namespace vk
