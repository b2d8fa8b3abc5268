#include "lib/install/patches.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/digest.h"
#include "lib/patch.h"
#include "os/map.h"
#include "os/path_text.h"

namespace vk::installing {
namespace {

namespace fs = std::filesystem;

// Where each chunk of `asset` ends, counting from the start of the file.
class Ends {
 public:
  explicit Ends(const Asset& asset) {
    ends_.reserve(asset.chunks.size());
    std::uint64_t end = 0;
    for (const Chunk& chunk : asset.chunks) ends_.push_back(end += chunk.size);
  }
  std::uint64_t of(std::size_t i) const { return ends_[i]; }

 private:
  std::vector<std::uint64_t> ends_;
};

// Sets the result's pages up for writing a little ahead of the decoder, on threads of their own:
// their first touch costs about as much as writing them, and the decoder mostly waits for the
// patch's bytes to arrive. Each thread takes the next step not taken; all stop at the first
// refusal (a system without the call).
class PagesAhead {
 public:
  static constexpr std::uint64_t kAhead = 64 << 20;
  static constexpr std::uint64_t kStep = 4 << 20;

  // Throws std::system_error when not even one thread starts.
  PagesAhead(const os::Mapping& mapping, std::uint64_t size, std::size_t threads)
      : mapping_(mapping), size_(size) {
    try {
      for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) throw;
    }
  }
  ~PagesAhead() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  PagesAhead(const PagesAhead&) = delete;
  PagesAhead& operator=(const PagesAhead&) = delete;

  // The decoder has written the first `produced` bytes.
  void reached(std::uint64_t produced) {
    {
      std::lock_guard lock(mutex_);
      produced_ = produced;
    }
    changed_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || (taken_ < size_ && taken_ < produced_ + kAhead); });
      if (stop_) return;
      // What the decoder has written needs nothing more.
      const std::uint64_t from = std::max(taken_, produced_);
      const std::uint64_t count = std::min(kStep, size_ - from);
      taken_ = from + count;
      lock.unlock();
      const bool prepared = mapping_.prepare_writing(static_cast<std::size_t>(from), static_cast<std::size_t>(count));
      lock.lock();
      if (!prepared) {
        stop_ = true;
        changed_.notify_all();
        return;
      }
    }
  }

  const os::Mapping& mapping_;
  const std::uint64_t size_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t produced_ = 0, taken_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

const fs::path* References::find(const Job& job, const Lenders& lenders, const Hash& digest) {
  if (!read_) {
    read_ = true;
    auto add = [&](const fs::path& folder, const Release& release) {
      for (const Asset& asset : release.files) {
        if (asset.size > 0) by_digest_.try_emplace(asset.hash.str(), folder / os::to_path(asset.path));
      }
    };
    if (lenders.in_use && job.game) add(*job.game, lenders.in_use->release);
    for (const Lender& lender : lenders.builds) {
      if (lender.listed) add(lender.folder, lender.release);
    }
  }
  auto found = by_digest_.find(digest.str());
  return found == by_digest_.end() ? nullptr : &found->second;
}

std::optional<PatchPlan> choose_patch(const Job& job, const Lenders& lenders, const Asset& asset,
                                      std::size_t kept_chunks, const std::vector<Step>& steps,
                                      References& references) {
  if (asset.patches.empty() || kept_chunks > 0 || asset.size == 0) return std::nullopt;
  std::uint64_t downloads = 0;
  for (const Step& step : steps) {
    if (step.kind == Step::Kind::fetch) downloads += step.end - step.start;
  }
  std::optional<PatchPlan> best;
  for (const Patch& patch : asset.patches) {
    // The feed asks for objects of up to 4 GiB.
    if (patch.size >= downloads || patch.size > UINT32_MAX || (best && patch.size >= best->patch->size)) continue;
    if (const fs::path* reference = references.find(job, lenders, patch.from)) best = PatchPlan{&patch, *reference};
  }
  return best;
}

Result<std::size_t> apply_patch(Job& job, const Asset& asset, const PatchPlan& plan, os::File& staged,
                                PatchAhead& downloads, std::size_t index,
                                const std::function<void(std::uint64_t)>& proven) {
  std::size_t checked = 0;
  Ends ends(asset);
  // The reporter's error (a pause) ends the install, not only the patch.
  bool stopped = false;
  auto report = [&]() -> Result<void> {
    auto reported = job.report();
    stopped = !reported;
    return reported;
  };
  // Every fault ends the attempt with what checked out so far; a pause is passed on.
  auto attempt = [&]() -> Result<void> {
    VK_TRY_ASSIGN(os::File reference, os::File::open(plan.reference, os::File::Mode::read));
    VK_TRY_ASSIGN(const std::uint64_t reference_size, reference.size());
    if (reference_size == 0) return fail("empty reference");
    VK_TRY_ASSIGN(os::Mapping from, os::Mapping::of(reference, reference_size, false));
    from.will_read_through();
    VK_TRY(staged.allocate(asset.size));
    VK_TRY_ASSIGN(os::Mapping into, os::Mapping::of(staged, asset.size, true));
    patch::Decoder decoder(from.bytes(), into.bytes(), plan.patch->size, plan.patch->hash);
    std::optional<PagesAhead> pages;
    try {
      pages.emplace(into, asset.size, 2);
    } catch (const std::system_error&) {
      // Out of threads: the decoder sets the pages up as it writes them.
    }
    // Each chunk that the result holds whole is checked before it counts; the chunks that one
    // piece of the patch completes (a long match may make hundreds) are hashed side by side.
    std::vector<std::string> hashes;
    auto check = [&]() -> Result<void> {
      std::size_t ready = checked;
      while (ready < asset.chunks.size() && ends.of(ready) <= decoder.produced()) ++ready;
      hashes.assign(ready - checked, {});
      for (std::size_t i = checked; i < ready; ++i) {
        job.pipeline.workers().submit([&, i] {
          const Chunk& chunk = asset.chunks[i];
          hashes[i - checked] = digest(into.bytes().subspan(ends.of(i) - chunk.size, chunk.size));
        });
      }
      job.pipeline.workers().wait();
      const std::size_t first = checked;
      if (ready > first) {
        // The file's flush, which the check behind the writer does, must find them in the file, not only in the view.
        const std::uint64_t from_byte = ends.of(first) - asset.chunks[first].size;
        VK_TRY(into.flush(static_cast<std::size_t>(from_byte), static_cast<std::size_t>(ends.of(ready - 1) - from_byte)));
      }
      while (checked < ready) {
        const Chunk& chunk = asset.chunks[checked];
        if (Hash(hashes[checked - first]) != chunk.hash) return fail("Повреждён блок загрузки");
        proven(ends.of(checked++));
        job.progress.done += chunk.size;
        VK_TRY(report());
      }
      return {};
    };
    for (;;) {
      VK_TRY_ASSIGN(const std::span<const std::uint8_t> piece, downloads.next(index));
      if (piece.empty()) break;
      job.progress.downloaded += piece.size();
      VK_TRY(report());
      VK_TRY(decoder.add(piece));
      if (pages) pages->reached(decoder.produced());
      VK_TRY(check());
    }
    VK_TRY(decoder.finish());
    VK_TRY(check());
    if (checked != asset.chunks.size()) return fail("Повреждён патч");
    return {};
  };
  job.progress.phase = "Загружаем";
  Result<void> applied = attempt();
  const std::uint64_t kept = checked == 0 ? 0 : ends.of(checked - 1);
  if (!applied && (stopped || applied.error().kind() == Error::Kind::paused)) {
    (void)staged.truncate(kept);
    return std::unexpected(std::move(applied).error());
  }
  if (!applied) VK_TRY(staged.truncate(kept));
  VK_TRY(staged.seek(kept));
  return checked;
}

}  // namespace vk::installing
