/*
 * Checks files on disk against the sizes and SHA-256 digests of a release, on several threads at
 * once. check_build() lists the assets still to be checked, and check_files() has a Checker cut
 * them into pieces that the threads take from one shared counter. The pieces of a file meet in its
 * Tally, where a fault found by one thread lets the others pass over what is left of that file.
 * Results keep the order of the input, and outcome() folds them into a single error.
 */
#include "lib/verify.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "base/digest.h"
#include "base/pool.h"
#include "base/text.h"
#include "lib/chunker.h"
#include "os/folder.h"

namespace vk {
namespace {

constexpr std::uint64_t kWholeBuffer = 1 << 20;

// A run of chunks [first, last) of one file starting at `offset`; of a file checked by its
// digest, the whole file.
struct Piece {
  std::size_t file = 0;
  std::size_t first = 0, last = 0;
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  bool whole = false;
};

// The verdict on one file, shared by the threads that check its pieces. `mutex` guards `checked`;
// `bad` is atomic so that it can be polled between chunks without the lock.
struct Tally {
  std::mutex mutex;
  std::atomic<bool> bad{false};
  FileChecked checked;

  // The first fault wins: a later call leaves the verdict and its cause alone. The lock is taken
  // in here, so the caller must not hold it already.
  void mark(FileChecked::Found found, std::optional<Error> why = std::nullopt) {
    std::lock_guard lock(mutex);
    if (checked.found == FileChecked::Found::good) {
      checked.found = found;
      checked.why = std::move(why);
    }
    bad = true;
  }
};

class Checker {
 public:
  Checker(std::span<const FileToCheck> files, std::size_t lanes, const std::function<void(std::uint64_t)>& passed)
      : files_(files), passed_(passed), tallies_(new Tally[files.size()]) {
    // With 8 lanes and 1 GiB in all, the target is 1 GiB / 33, about 31 MiB a piece; 100 MiB in
    // all would give about 3 MiB and is raised to 4 MiB.
    std::uint64_t total = 0;
    for (const FileToCheck& file : files) total += file.asset->size;
    // Enough pieces that the largest file does not hold the others up, each large enough that
    // opening the file again is nothing beside reading it.
    const std::uint64_t target = std::clamp<std::uint64_t>(total / (lanes * 4 + 1), 4 << 20, 32 << 20);
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Only indices are sorted, so `files_` and `tallies_` keep the caller's order, which results()
    // relies on.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return files[a].asset->size > files[b].asset->size; });
    for (std::size_t i : order) {
      const Asset& asset = *files[i].asset;
      if (!proven_by_chunks(asset)) {
        pieces_.push_back({i, 0, 0, 0, asset.size, true});
        continue;
      }
      std::uint64_t offset = 0;
      for (std::size_t c = 0; c < asset.chunks.size();) {
        Piece piece{i, c, c, offset, 0, false};
        std::uint64_t bytes = 0;
        // A piece takes chunks while they fit the target, and at least one whatever its size, so
        // that the outer loop moves on. With a 4 MiB target, ten chunks of 1 MiB become [0, 4),
        // [4, 8) and [8, 10) at offsets 0, 4 MiB and 8 MiB.
        while (c < asset.chunks.size() && (bytes == 0 || bytes + asset.chunks[c].size <= target)) {
          bytes += asset.chunks[c++].size;
        }
        piece.last = c;
        piece.bytes = bytes;
        offset += bytes;
        pieces_.push_back(piece);
      }
    }
  }

  std::size_t pieces() const { return pieces_.size(); }

  // Takes pieces until none is left or `stop` is set; `between` after each, when given.
  Result<void> run(const std::function<Result<void>()>& between) {
    std::vector<std::uint8_t> buffer;
    Sha256 sha;
    for (std::size_t k; !stop_ && (k = next_.fetch_add(1)) < pieces_.size();) {
      check(pieces_[k], buffer, sha);
      if (!between) continue;
      if (auto going = between(); !going) {
        stop_ = true;
        return going;
      }
    }
    return {};
  }

  void stop() { stop_ = true; }

  std::vector<FileChecked> results() {
    std::vector<FileChecked> out;
    out.reserve(files_.size());
    for (std::size_t i = 0; i < files_.size(); ++i) out.push_back(std::move(tallies_[i].checked));
    return out;
  }

 private:
  void check(const Piece& piece, std::vector<std::uint8_t>& buffer, Sha256& sha) {
    Tally& tally = tallies_[piece.file];
    if (tally.bad) return;
    const Asset& asset = *files_[piece.file].asset;
    // Each piece opens the file for itself: reads at offsets of one handle are not side by side
    // everywhere.
    auto file = os::open_below(*files_[piece.file].folder, asset.path);
    if (!file) return tally.mark(FileChecked::Found::missing, std::move(file).error());
    auto seen = file->identity();
    if (!seen || seen->size != asset.size) return tally.mark(FileChecked::Found::damaged);
    {
      // The pieces open the path separately, so each must have got the same file as the first one
      // did. The fault is written directly instead of through mark(), which would lock the same
      // mutex again.
      std::lock_guard lock(tally.mutex);
      const auto& first = tally.checked.seen;
      if (!first) {
        tally.checked.seen = *seen;
      } else if (first->id != seen->id || first->device != seen->device || first->size != seen->size) {
        // Replaced while it was being checked.
        tally.checked.found = FileChecked::Found::damaged;
        tally.bad = true;
        return;
      }
    }
    const bool held = piece.whole ? holds_whole(*file, asset, buffer, sha)
                                  : holds_chunks(*file, asset, piece.first, piece.last, piece.offset, buffer, sha,
                                                 &tally.bad);
    // holds_chunks() also answers true when it gave up early, hence the test of `bad`: such a
    // piece must not be counted. The callback can run on several threads at the same time.
    if (!held) {
      tally.mark(FileChecked::Found::damaged);
    } else if (passed_ && !tally.bad) {
      passed_(piece.whole ? asset.size : piece.bytes);
    }
  }

  std::span<const FileToCheck> files_;
  const std::function<void(std::uint64_t)>& passed_;
  std::unique_ptr<Tally[]> tallies_;
  std::vector<Piece> pieces_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace

bool holds_whole(os::File& file, const Asset& asset, std::vector<std::uint8_t>& buffer, Sha256& sha) {
  file.will_read_through();
  // A buffer no larger than the file needs (one byte more shows a longer file): a build holds
  // thousands of small files.
  buffer.resize(static_cast<std::size_t>(std::min(kWholeBuffer, asset.size + 1)));
  // The loop goes on at count == size to look for one more byte. For an asset of 10 bytes the
  // buffer is 11; a longer file can fill it, the count becomes 11, the loop ends and the sizes
  // differ. An empty file ends at the first read of 0 and still has its digest compared.
  std::uint64_t count = 0;
  // Reading stops as soon as the file is longer than it should be.
  while (count <= asset.size) {
    auto n = file.read(buffer);
    if (!n) {
      (void)sha.finish();  // starts over for the next file
      return false;
    }
    if (*n == 0) break;
    sha.update(std::span(buffer).first(*n));
    count += *n;
  }
  // Finished whatever was read, so that the next file starts from nothing.
  const bool digest_matches = Hash(sha.finish()) == asset.hash;
  return count == asset.size && digest_matches;
}

bool holds_chunks(os::File& file, const Asset& asset, std::size_t first, std::size_t last, std::uint64_t offset,
                  std::vector<std::uint8_t>& buffer, Sha256& sha, const std::atomic<bool>* given_up) {
  std::uint64_t at = offset;
  for (std::size_t c = first; c < last; ++c) {
    if (given_up && *given_up) return true;
    const Chunk& chunk = asset.chunks[c];
    if (buffer.size() < chunk.size) buffer.resize(chunk.size);
    const auto want = std::span(buffer).first(chunk.size);
    std::size_t got = 0;
    while (got < want.size()) {
      auto n = file.read_at(want.subspan(got), at + got);
      // A read may return less than asked, hence the loop; 0 means that the file ended inside the
      // chunk. Nothing of this chunk is in `sha` yet, so it is still fresh for the next piece.
      if (!n || *n == 0) return false;
      got += *n;
    }
    sha.update(want);
    if (Hash(sha.finish()) != chunk.hash) return false;
    at += chunk.size;
  }
  return true;
}

bool proven_by_chunks(const Asset& asset) {
  const std::string digest = asset.hash.str();
  const bool written_as_one = digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (asset.chunks.empty() || !written_as_one) return false;
  std::uint64_t sum = 0;
  for (const Chunk& chunk : asset.chunks) {
    if (chunk.size == 0 || chunk.size > kChunkMax) return false;
    sum += chunk.size;
  }
  return sum == asset.size;
}

Result<std::vector<FileChecked>> check_files(std::span<const FileToCheck> files, Pool& workers,
                                             const std::function<Result<void>()>& between,
                                             const std::function<void(std::uint64_t)>& passed) {
  Checker checker(files, workers.size() + 1, passed);
  // The calling thread takes pieces too, so 3 pieces on 7 workers need 2 helpers. The test for 0
  // keeps the subtraction from wrapping round.
  const std::size_t helpers = std::min(workers.size(), checker.pieces() > 0 ? checker.pieces() - 1 : 0);
  try {
    for (std::size_t lane = 0; lane < helpers; ++lane) {
      workers.submit([&checker] { (void)checker.run({}); });
    }
  } catch (...) {
    // The tasks handed out use what is on this stack.
    checker.stop();
    workers.wait();
    throw;
  }
  auto going = checker.run(between);
  if (!going) checker.stop();
  // The wait comes before VK_TRY, whose early return would destroy `checker` under the helpers,
  // and before results(), which reads the tallies without a lock.
  workers.wait();
  VK_TRY(going);
  return checker.results();
}

Result<void> outcome(const Release& release, const std::vector<FileChecked>& found) {
  // `first` fixes the message while `named` gathers each failing path: of files a, b and c with b
  // missing and c damaged, the error says "Нет файла b" and names b and c.
  std::optional<Error> first;
  std::vector<std::string> named;
  for (std::size_t i = 0; i < found.size() && i < release.files.size(); ++i) {
    if (found[i].found == FileChecked::Found::good) continue;
    // The path comes from the release document: shown only as printable text.
    const std::string path = printable(release.files[i].path);
    named.push_back(path);
    if (first) continue;
    if (found[i].found == FileChecked::Found::missing) {
      first = found[i].why ? Error("Нет файла " + path, *found[i].why) : Error("Нет файла " + path);
    } else {
      first = Error("Повреждён файл " + path);
    }
  }
  if (!first) return {};
  first->name_all(std::move(named));
  return std::unexpected(std::move(*first));
}

Result<std::vector<FileChecked>> check_build(const std::filesystem::path& folder, const Release& release,
                                             Pool& workers, const std::vector<bool>& checked,
                                             const std::function<void(std::uint64_t)>& passed) {
  std::vector<FileChecked> found(release.files.size());
  auto root = os::Folder::open(folder);
  std::vector<FileToCheck> asked;
  // `index[k]` is the place in the release of the k-th file asked for. With four files and
  // `checked` {true, false, true, false} it is {1, 3}, so results[1] goes to found[3].
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < release.files.size(); ++i) {
    if (i < checked.size() && checked[i]) continue;
    if (!root) {
      found[i] = {FileChecked::Found::missing, std::nullopt, root.error()};
      continue;
    }
    asked.push_back({&*root, &release.files[i]});
    index.push_back(i);
  }
  if (asked.empty()) return found;
  VK_TRY_ASSIGN(auto results, check_files(asked, workers, {}, passed));
  for (std::size_t k = 0; k < results.size(); ++k) found[index[k]] = std::move(results[k]);
  return found;
}

Result<std::vector<FileChecked>> check_build(const std::filesystem::path& folder, const Release& release) {
  // hardware_concurrency() may return 0 when the number is unknown, hence the floor of 1. Eight
  // cores give 7 workers beside the caller.
  std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  try {
    // The calling thread checks too.
    Pool workers(threads > 1 ? threads - 1 : 1);
    return check_build(folder, release, workers);
  } catch (const std::exception& e) {
    // Out of threads: nothing else in here throws.
    return fail(e.what());
  }
}

Result<void> verify(const std::filesystem::path& folder, const Release& release) {
  VK_TRY_ASSIGN(const auto found, check_build(folder, release));
  return outcome(release, found);
}

Result<void> verify(const std::filesystem::path& folder, const Release& release, Pool& workers,
                    const std::vector<bool>& checked, const std::function<void(std::uint64_t)>& passed) {
  VK_TRY_ASSIGN(const auto found, check_build(folder, release, workers, checked, passed));
  return outcome(release, found);
}

}  // namespace vk
