#include "lib/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/digest.h"
#include "base/first_error.h"
#include "base/hex.h"
#include "base/pool.h"
#include "base/text.h"
#include "lib/catalog_patches.h"
#include "lib/chunker.h"
#include "os/file.h"
#include "os/path_text.h"
#include "os/system_error.h"
#include "os/walk.h"
#include "os/whole_file.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// Saves finished at the same time, and saves written but not yet finished at most: the device
// takes many flushes together in about the time of one.
constexpr unsigned kFinishers = 16;
constexpr std::size_t kMaxWaitingSaves = 64;

struct Job {
  fs::path path;
  std::string relative;
  std::uint64_t size = 0;
};

// The objects folder shared by the working threads: each distinct object is saved once. The
// flushing end of each save runs on threads of its own, so that a thread that reads a file goes
// on with its next object while the last one reaches the device: the written bytes wait in the
// system's cache, not in our memory, and many flushes are under way at once. A save that fails
// there is noted in `failed` under the index of its file.
class ObjectStore {
 public:
  ObjectStore(fs::path folder, FirstError& failed, const CatalogOptions& options)
      : folder_(std::move(folder)), failed_(failed), options_(options) {}

  // Writes the object unless it was stored before or the folder holds it already; waits while
  // kMaxWaitingSaves saves wait to be finished.
  Result<void> store(std::size_t file, const std::string& hash, std::string_view bytes) {
    {
      std::lock_guard lock(mutex_);
      if (!stored_.insert(hash).second) return {};
    }
    // An upload tool sends again what changed on disk, so an object that is there whole stays.
    if (holds(folder_ / os::to_path(hash), bytes)) return {};
    VK_TRY_ASSIGN(auto pending, os::begin_save(folder_ / os::to_path(hash), bytes));
    take_room();
    auto save = std::make_shared<os::PendingSave>(std::move(pending));
    finishers_.submit([this, file, size = bytes.size(), save] {
      give_room();
      if (auto finished = save->finish(); !finished) {
        failed_.fail(file, std::move(finished).error());
      } else if (options_.saved) {
        std::lock_guard lock(mutex_);
        options_.saved(size);
      }
    });
    return {};
  }

  // Returns once every save has been finished.
  void drain() { finishers_.wait(); }

 private:
  // A count under a mutex rather than std::counting_semaphore: the atomic waits of mingw-w64's
  // libstdc++ (behind the semaphore and std::latch) were seen to miss their wake-up under Wine.
  void take_room() {
    std::unique_lock lock(room_mutex_);
    room_changed_.wait(lock, [&] { return room_ > 0; });
    --room_;
  }
  void give_room() {
    {
      std::lock_guard lock(room_mutex_);
      ++room_;
    }
    room_changed_.notify_one();
  }

  // Whether `path` is a regular file (not a link) of exactly `bytes`.
  static bool holds(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status) || fs::file_size(path, ec) != bytes.size() || ec) return false;
    auto file = os::File::open(path, os::File::Mode::read);
    if (!file) return false;
    std::array<std::uint8_t, 65536> block;
    for (std::size_t at = 0; at < bytes.size();) {
      auto n = file->read(block);
      if (!n || *n == 0 || *n > bytes.size() - at) return false;
      if (std::memcmp(block.data(), bytes.data() + at, *n) != 0) return false;
      at += *n;
    }
    return true;
  }

  fs::path folder_;
  FirstError& failed_;
  const CatalogOptions& options_;
  std::mutex mutex_;
  std::unordered_set<std::string> stored_;
  std::mutex room_mutex_;
  std::condition_variable room_changed_;
  std::size_t room_ = kMaxWaitingSaves;  // saves that may still begin to wait
  Pool finishers_{kFinishers};  // last: its tasks use the rest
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

// Files from this size on are hashed on three lanes while their reading thread goes on cutting:
// one for the chunk hashes, one for the object hash, one for the whole-file hash.
constexpr std::uint64_t kLaneFile = 2 * kObjectSoftLimit;
// No chunk but a file's last is shorter than the minimum, so an object has at most this many.
constexpr std::size_t kMaxChunksPerObject = (kObjectHardLimit + kChunkMax) / kChunkMin + 1;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Object buffers, each of room for the largest object and one chunk more, made when first needed
// and reused: their number, not that of the reading threads, bounds the memory of the large files
// being read. Four keep a chunker and three hashing lanes each busy on 16 cores.
class Buffers {
 public:
  static constexpr std::size_t kCount = 4;

  // Waits until a buffer is free.
  std::string take() {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [&] { return !free_.empty() || made_ < kCount; });
    if (free_.empty()) {
      ++made_;
      std::string buffer;
      buffer.reserve(kObjectHardLimit + kChunkMax);
      return buffer;
    }
    std::string buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }
  void give(std::string buffer) {
    buffer.clear();
    {
      std::lock_guard lock(mutex_);
      free_.push_back(std::move(buffer));
    }
    returned_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::string> free_;
  std::size_t made_ = 0;
};

// One file, read once. `buffer` is the object being filled: a buffer of Buffers.
Result<Asset> build_asset(std::size_t index, const Job& job, ObjectStore& objects,
                          std::string& buffer, Progress& progress) {
  VK_TRY_ASSIGN(auto file, os::File::open(job.path, os::File::Mode::read));
  Asset asset;
  asset.path = job.relative;
  Sha256 whole;
  buffer.clear();
  std::size_t first_chunk = 0;  // the first chunk of the object in `buffer`
  bool whole_fed = false;

  // Lanes, threads of their own that each run their tasks in order, hash each chunk as soon as it
  // is in `buffer`. The buffer holds at most one object and one chunk more, and room for that is
  // reserved, so it never moves while a lane reads it.
  struct Lanes {
    Pool chunks{1}, object{1}, whole{1};
    Sha256 object_hash;
    std::vector<std::array<std::uint8_t, 32>> chunk_hashes =
        std::vector<std::array<std::uint8_t, 32>>(kMaxChunksPerObject);
  };
  std::unique_ptr<Lanes> lanes;
  if (job.size >= kLaneFile) {
    lanes = std::make_unique<Lanes>();
    buffer.reserve(kObjectHardLimit + kChunkMax);
  }

  // Without lanes everything is hashed from the finished object, in the same order: an object
  // of one chunk has that chunk's hash, and a file of one object has the object's, so a small
  // file is hashed once.
  auto flush = [&](bool last) -> Result<void> {
    if (buffer.empty()) return {};
    std::string object_hash;
    if (lanes) {
      lanes->chunks.wait();
      lanes->object.wait();
      lanes->whole.wait();
      whole_fed = true;
      object_hash = hex::encode(lanes->object_hash.finish_raw());
      for (std::size_t c = first_chunk; c < asset.chunks.size(); ++c) {
        asset.chunks[c].hash = Hash(hex::encode(lanes->chunk_hashes[c - first_chunk]));
      }
    } else {
      std::size_t at = 0;
      for (std::size_t c = first_chunk; c < asset.chunks.size(); ++c) {
        Chunk& chunk = asset.chunks[c];
        chunk.hash = Hash(digest(bytes_of(buffer).subspan(at, chunk.size)));
        at += chunk.size;
      }
      object_hash = asset.chunks.size() - first_chunk == 1 ? asset.chunks.back().hash.str() : digest(buffer);
      if (!last || !asset.objects.empty()) {
        whole.update(buffer);
        whole_fed = true;
      }
    }
    VK_TRY(objects.store(index, object_hash, buffer));
    asset.objects.push_back(Chunk{static_cast<std::uint32_t>(buffer.size()), Hash(object_hash)});
    asset.size += buffer.size();
    buffer.clear();
    first_chunk = asset.chunks.size();
    return {};
  };

  Chunker chunker(file);
  for (;;) {
    VK_TRY_ASSIGN(auto piece, chunker.next());
    if (!piece) break;
    std::span<const std::uint8_t> bytes = piece->bytes;
    const std::size_t at = buffer.size();
    buffer.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    asset.chunks.push_back(Chunk{static_cast<std::uint32_t>(bytes.size()), {}});
    if (lanes) {
      std::span<const std::uint8_t> chunk = bytes_of(buffer).subspan(at, bytes.size());
      std::array<std::uint8_t, 32>* slot = &lanes->chunk_hashes[asset.chunks.size() - 1 - first_chunk];
      lanes->chunks.submit([chunk, slot] {
        Sha256 sha;
        sha.update(chunk);
        *slot = sha.finish_raw();
      });
      lanes->object.submit([chunk, &l = *lanes] { l.object_hash.update(chunk); });
      lanes->whole.submit([chunk, &whole] { whole.update(chunk); });
    }
    progress.add(bytes.size());
    if (buffer.size() >= kObjectHardLimit ||
        (buffer.size() >= kObjectSoftLimit && (bytes.back() & 0x0f) == 0)) {
      VK_TRY(flush(false));
    }
  }
  VK_TRY(flush(true));
  asset.hash = whole_fed || asset.objects.empty() ? Hash(whole.finish()) : asset.objects.front().hash;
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
    if (entry.kind == Kind::link) return fail("Ссылка вместо файла " + debug_quoted(os::path_text(entry.path)));
    if (!is_utf8(entry.relative)) return fail("Имя файла не UTF-8");
    if (entry.kind != Kind::file) return fail(os::path_text(entry.path), Error("not a regular file"));
    jobs.push_back(Job{entry.path, entry.relative, entry.size});
    return {};
  });
  return {std::move(jobs), std::move(walked)};
}

// The fewest bytes the document of these files can take, `header` holding no files: each file as
// the document writes it, with no fewer chunks than the largest chunks give and one object, every
// size one digit long.
std::uint64_t smallest_document(const Release& header, const std::vector<Job>& jobs) {
  const Hash hash;  // 64 zeros
  const std::uint64_t base = header.write().size();
  Release one = header;
  one.files.push_back(Asset{"", hash, {{1, hash}}, {{1, hash}}, 0});
  const std::uint64_t file_with_one_chunk = one.write().size() - base;
  one.files[0].chunks.push_back({1, hash});
  const std::uint64_t chunk = one.write().size() - base - file_with_one_chunk;
  one.files[0].chunks.clear();
  one.files[0].objects.clear();
  const std::uint64_t empty_file = one.write().size() - base;

  std::uint64_t total = base + (jobs.empty() ? 0 : jobs.size() - 1);  // the commas between files
  for (const Job& job : jobs) {
    total += job.relative.size() + (job.size == 0 ? empty_file : file_with_one_chunk);
    if (job.size > kChunkMax) total += (job.size - 1) / kChunkMax * chunk;
  }
  return total;
}

}  // namespace

Result<Release> catalog(const fs::path& game, const fs::path& publication, std::string platform,
                        std::string channel, std::string version, std::string title,
                        std::string notes, const CatalogOptions& options) {
  std::error_code ec;
  fs::path objects_folder = publication / "objects";
  fs::create_directories(objects_folder, ec);
  if (ec) return std::unexpected(os::system_error("create", objects_folder, ec));
  fs::path canonical_publication = fs::canonical(publication, ec);
  if (ec) return std::unexpected(os::system_error("realpath", publication, ec));
  fs::path canonical_game = fs::canonical(game, ec);
  if (ec) return std::unexpected(os::system_error("realpath", game, ec));
  if (is_within(canonical_publication, canonical_game)) return fail("Каталог публикации внутри игры");

  auto [jobs, walked] = files_of(game);
  if (options.max_document != 0) {
    Release header{platform, channel, version, title, notes, {}};
    if (std::uint64_t least = smallest_document(header, jobs); least > options.max_document) {
      return fail(fmt::format("Документ выпуска этих {} файлов занял бы не меньше {} байт, больше {} байт, "
                              "которые читает лаунчер",
                              jobs.size(), least, options.max_document));
    }
  }
  std::uint64_t total = 0;
  for (const Job& job : jobs) total += job.size;

  // Files are read in parallel; each result has its place in walk order, so the release does not
  // depend on which thread finished first. After an error no file later in walk order is
  // started, and the error of the earliest file wins, as in a run that reads the files one after
  // another (objects of later files that were already under way stay, like every object written).
  std::vector<std::optional<Result<Asset>>> assets(jobs.size());
  FirstError failed;
  ObjectStore objects(objects_folder, failed, options);
  Progress progress(options, total);
  // The largest files start first: their reading and writing then overlaps the many small saves
  // of the small files instead of following them.
  std::vector<std::size_t> order(jobs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return jobs[a].size > jobs[b].size; });
  std::atomic<std::size_t> next{0};
  Buffers buffers;
  auto work = [&] {
    // Smaller files, read with a buffer of the thread's own (less than kLaneFile), do not wait
    // for the large ones: their time goes into opening and creating files more than into bytes.
    std::string small;
    for (;;) {
      std::size_t taken = next.fetch_add(1);
      if (taken >= order.size()) return;
      std::size_t i = order[taken];
      if (!failed.needed(i)) continue;
      if (jobs[i].size < kLaneFile) {
        assets[i] = build_asset(i, jobs[i], objects, small, progress);
      } else {
        std::string buffer = buffers.take();
        assets[i] = build_asset(i, jobs[i], objects, buffer, progress);
        buffers.give(std::move(buffer));
      }
      if (!*assets[i]) failed.fail(i, assets[i]->error());
    }
  };
  unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, jobs.size()));
  {
    Pool readers(threads);
    for (unsigned t = 0; t < threads; ++t) readers.submit(work);
    readers.wait();
  }
  objects.drain();
  if (auto bad = failed.first()) {
    // A file's own error comes before the errors of saving its objects.
    if (!*assets[*bad]) return std::unexpected(std::move(*assets[*bad]).error());
    return std::unexpected(std::move(failed).result().error());
  }

  Release release{std::move(platform), std::move(channel), std::move(version), std::move(title),
                  std::move(notes), {}};
  release.files.reserve(jobs.size());
  for (auto& asset : assets) release.files.push_back(std::move(**asset));
  if (!walked) return std::unexpected(std::move(walked).error());
  if (!options.previous.empty()) VK_TRY(add_patches(release, game, options.previous, objects_folder, options));
  VK_TRY(release.validate(release.platform, release.channel));
  return release;
}

}  // namespace vk
