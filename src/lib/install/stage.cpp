#include "lib/install/stage.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "base/config.h"
#include "lib/chunker.h"
#include "os/path_text.h"

namespace vk::installing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSyncStep = 8 << 20;

// Whether ranges copied into `staged` share the installed file's blocks where the file system
// allows it: never where the install may not clone, else where that measured faster than writing
// them (bench/README.md: btrfs, not XFS). The test builds let the benchmarks and tests choose
// for every file system (VOSKELIN_TEST_RANGE_CLONES 1 or 0).
bool range_clones(const Job& job, os::File& staged) {
  if (!job.ways.clone) return false;
  if constexpr (config::test_hooks) {
    if (const char* value = std::getenv("VOSKELIN_TEST_RANGE_CLONES")) {
      if (std::string_view(value) == "0") return false;
      if (std::string_view(value) == "1") return true;
    }
  }
  return staged.file_system() == os::FileSystem::btrfs;
}

// Puts the installed file that holds `asset` exactly into the staging folder without writing its
// bytes; false when the file system refuses every way, and the bytes are to be copied.
Result<bool> link(Job& job, const Lenders& lenders, const Asset& asset, std::size_t source,
                  const os::Folder& staging) {
  auto from = os::Folder::open(lenders.folder(job, source));
  if (!from) return false;
  os::LinkWays ways = job.ways;
  ways.hard_link = hard_link(job, lenders, source);
  const unsigned mode = asset.path == job.executable ? 0555 : 0444;
  if (os::link_below(*from, staging, asset.path, mode, ways) == os::Linked::none) return false;
  job.progress.done += asset.size;
  job.progress.reused += asset.size;
  job.progress.phase = "Собираем игру";
  VK_TRY(job.report());
  return true;
}

// Writes one file after the other; the state of the file being written.
class Stager {
 public:
  Stager(Job& job, const Lenders& lenders, const os::Folder& staging, CheckBehind& behind, PatchAhead* patches)
      : job_(job), lenders_(lenders), staging_(staging), behind_(behind), patches_(patches) {}

  Result<void> stage(const Asset& asset, Kept kept, const Planned& planned, FetchAhead& ahead);

 private:
  Result<void> keep_whole(const Asset& asset, std::size_t index, bool program);
  Result<void> follow(const Asset& asset, const Planned& planned, FetchAhead& ahead, os::File& staged);
  Result<void> follow_patch(const Asset& asset, const Planned& planned, os::File& staged);
  std::optional<os::File> open_source(const Asset& asset, std::size_t build) const;
  Result<std::size_t> copy(const Asset& asset, const Step& step, os::File& installed, bool primary, os::File& staged);
  Result<void> put(const Asset& asset, const Step& step, FetchAhead& downloads, os::File& staged);
  // Checked bytes of the installed file held back from a copy, short of a block, to be shared
  // together with the chunk that follows them there; they belong at end_.
  struct Held {
    std::vector<std::uint8_t> bytes;
    std::uint64_t from = 0;  // where they lie in the installed file
  };
  Result<void> place(os::File& installed, std::uint64_t from, std::span<const std::uint8_t> bytes, Held& held,
                     os::File& staged);
  Result<void> release(os::File& staged, Held& held);
  Result<void> write(os::File& staged, std::span<const std::uint8_t> bytes);
  void placed(os::File& staged, std::uint64_t length);
  void hand_on(os::File& staged);

  Job& job_;
  const Lenders& lenders_;
  const os::Folder& staging_;
  CheckBehind& behind_;
  PatchAhead* patches_;
  // The end of what was written to the current staged file, and how far it was handed on to
  // the device.
  std::uint64_t end_ = 0;
  std::uint64_t synced_ = 0;
  // Whether copied ranges are still shared rather than written: the first refusal ends that for
  // the rest of the install. `unit_` is the staging file system's block, once asked.
  bool clones_ = true;
  std::uint64_t unit_ = 0;
};

Result<void> Stager::stage(const Asset& asset, Kept kept, const Planned& planned, FetchAhead& ahead) {
  // The release carries no file modes; the game's own executable must be runnable. Every staged
  // file ends read-only, so that a file that builds share cannot be changed through one of them.
  const bool program = asset.path == job_.executable;
  const std::size_t index = static_cast<std::size_t>(&asset - job_.release.files.data());
  if (kept.whole) return keep_whole(asset, index, program);
  if (kept.replace) VK_TRY(os::remove_below(staging_, asset.path));
  // The staging folder was kept from an earlier attempt and may have been changed since: a link
  // in it is never written through but removed, like any entry of the wrong kind, and staged
  // afresh.
  VK_TRY_ASSIGN(os::File staged, os::make_below(staging_, asset.path));
  VK_TRY(staged.truncate(kept.bytes));
  VK_TRY(staged.seek(kept.bytes));
  end_ = synced_ = kept.bytes;
  behind_.writing(index, end_);
  if (planned.patch) {
    VK_TRY(follow_patch(asset, planned, staged));
  } else {
    VK_TRY(follow(asset, planned, ahead, staged));
  }
  // The device takes the rest of the file while the next ones are staged; the final check waits
  // for all of them at once.
  if (end_ > synced_) (void)staged.start_sync(synced_, end_ - synced_);
  VK_TRY(staged.make_read_only(program));
  VK_TRY(staged.close());
  behind_.done();
  return {};
}

Result<void> Stager::keep_whole(const Asset& asset, std::size_t index, bool program) {
  // An earlier attempt may have stopped before the file reached the device.
  VK_TRY_ASSIGN(os::File staged, os::open_below(staging_, asset.path));
  VK_TRY(staged.sync());
  VK_TRY(staged.make_read_only(program));
  VK_TRY(staged.close());
  behind_.whole(index);
  return {};
}

// Takes the steps of `planned`. Downloads come from `ahead` in the order of the first plan. After
// a lender failed, the rest of the file is planned anew without it: the downloads queued for the
// rest are passed over, and the new plan's run on a download-ahead of their own.
Result<void> Stager::follow(const Asset& asset, const Planned& planned, FetchAhead& ahead, os::File& staged) {
  const Planned* current = &planned;
  FetchAhead* downloads = &ahead;
  Planned again;
  std::optional<FetchAhead> own;
  std::vector<std::size_t> refused;
  std::vector<std::optional<os::File>> files(planned.builds.size());
  for (std::size_t s = 0; s < current->steps.size(); ++s) {
    const Step& step = current->steps[s];
    if (step.kind == Step::Kind::fetch) {
      VK_TRY(put(asset, step, *downloads, staged));
      continue;
    }
    const std::size_t build = current->builds[step.source];
    std::optional<os::File>& file = files[step.source];
    if (!file) file = open_source(asset, build);
    // The copy in use is held to what its file held when it was read; what its document lists
    // is only a guess, replaced by reading the file once a chunk does not check out.
    const bool primary = build == 0 && !current->listed;
    std::size_t reached = step.first;
    if (file) {
      VK_TRY_ASSIGN(reached, copy(asset, step, *file, primary, staged));
    } else if (primary) {
      return fail("Исходный файл изменился");
    }
    if (reached == step.last) continue;
    // A lender whose chunk no longer checks out (or whose file is gone) lends nothing more.
    for (std::size_t t = s + 1; t < current->steps.size(); ++t) {
      const Step& passed = current->steps[t];
      for (std::size_t i = passed.first; passed.kind == Step::Kind::fetch && i < passed.last; ++i) {
        VK_TRY(downloads->next());
      }
    }
    refused.push_back(build);
    VK_TRY_ASSIGN(Planned replanned, plan_file(job_, lenders_, asset, reached, refused));
    own.reset();
    again = std::move(replanned);
    current = &again;
    downloads = &own.emplace(job_.feed);
    std::vector<Range> ranges;
    for (const Step& next : again.steps) {
      if (next.kind == Step::Kind::fetch) ranges.push_back({&asset, &next});
    }
    own->add(ranges);
    own->finish();
    files.clear();
    files.resize(again.builds.size());
    s = static_cast<std::size_t>(-1);
  }
  return {};
}

// Makes the file by its patch; what the patch did not make (after any fault of it) comes by the
// file's chunks, planned anew from the first chunk that did not check out.
Result<void> Stager::follow_patch(const Asset& asset, const Planned& planned, os::File& staged) {
  const std::size_t index = static_cast<std::size_t>(&asset - job_.release.files.data());
  VK_TRY_ASSIGN(const std::size_t reached,
                apply_patch(job_, asset, *planned.patch, staged, *patches_, index, [&](std::uint64_t end) {
                  end_ = end;
                  behind_.proven(end);
                  hand_on(staged);
                }));
  if (reached == asset.chunks.size()) return {};
  VK_TRY_ASSIGN(const Planned rest, plan_file(job_, lenders_, asset, reached, {}));
  FetchAhead downloads(job_.feed);
  std::vector<Range> ranges;
  for (const Step& step : rest.steps) {
    if (step.kind == Step::Kind::fetch) ranges.push_back({&asset, &step});
  }
  downloads.add(ranges);
  downloads.finish();
  return follow(asset, rest, downloads, staged);
}

// The installed copy of `asset` in build `build` (a source number of Lenders), open for reading;
// nothing when it is not a regular file that opens.
std::optional<os::File> Stager::open_source(const Asset& asset, std::size_t build) const {
  fs::path path = lenders_.folder(job_, build) / os::to_path(asset.path);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto file = os::File::open(path, os::File::Mode::read);
  if (!file) return std::nullopt;
  return std::move(*file);
}

// Copies the chunks of `step`; returns the number of the chunk it reached. A chunk of the copy in
// use (`primary`) that no longer checks out fails with "Исходный файл изменился"; one of a
// lender ends the copy early, at that chunk.
Result<std::size_t> Stager::copy(const Asset& asset, const Step& step, os::File& installed, bool primary,
                                 os::File& staged) {
  std::size_t sent = step.first;
  ReadAhead ahead(job_.pipeline, [&](std::span<std::uint8_t> buffer) -> Result<std::optional<Filled>> {
    if (sent == step.last) return std::nullopt;
    std::uint64_t at = step.from[sent - step.first];
    VK_TRY_ASSIGN(const std::size_t got, read_full_at(installed, buffer.first(asset.chunks[sent++].size), at));
    // A short read means the file has changed since it was indexed; the hash check says so.
    return Filled{got, at};
  });
  Held held;
  for (std::size_t i = step.first; i < step.last; ++i) {
    const Chunk& chunk = asset.chunks[i];
    auto piece = ahead.next();
    if (!piece && primary) return std::unexpected(piece.error());
    if (!piece || !*piece || (*piece)->hash != chunk.hash || (*piece)->bytes.size() != chunk.size) {
      if (primary) return fail("Исходный файл изменился");
      VK_TRY(release(staged, held));
      return i;
    }
    VK_TRY(place(installed, (*piece)->offset, (*piece)->bytes, held, staged));
    job_.progress.reused += chunk.size;
    job_.progress.done += chunk.size;
    job_.progress.phase = "Собираем игру";
    VK_TRY(job_.report());
  }
  VK_TRY(release(staged, held));
  return step.last;
}

// Puts the checked bytes that lie at `from` in the installed file at the end of the staged file.
// Where both files hold them at the same place within the file system's blocks, the whole blocks
// are shared from the installed file and only the bytes around them written; what is left short
// of a block is held back, to be shared with the next chunk where that one follows on in the
// installed file (chunks end anywhere, blocks do not). Any refusal writes, from then on.
Result<void> Stager::place(os::File& installed, std::uint64_t from, std::span<const std::uint8_t> bytes, Held& held,
                           os::File& staged) {
  if (!held.bytes.empty() && held.from + held.bytes.size() != from) VK_TRY(release(staged, held));
  if (clones_ && unit_ == 0) {
    // A unit beyond a chunk's largest size would hold back whole chunks.
    unit_ = staged.clone_unit();
    if (unit_ == 0 || unit_ > kChunkMax || !range_clones(job_, staged)) clones_ = false;
  }
  const std::uint64_t start = held.bytes.empty() ? from : held.from;
  if (!clones_ || start % unit_ != end_ % unit_) {
    VK_TRY(release(staged, held));
    return write(staged, bytes);
  }
  if (const std::uint64_t into = end_ % unit_; into != 0) {
    // Nothing is held here: held bytes start on a block.
    const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), unit_ - into));
    VK_TRY(write(staged, bytes.first(head)));
    bytes = bytes.subspan(head);
    from += head;
    if (bytes.empty()) return {};
  }
  if (held.bytes.empty()) held.from = from;
  const std::uint64_t length = held.bytes.size() + bytes.size();
  const std::uint64_t whole = length / unit_ * unit_;
  if (whole == 0) {
    held.bytes.insert(held.bytes.end(), bytes.begin(), bytes.end());
    return {};
  }
  if (!staged.clone_range(installed, held.from, whole, end_)) {
    clones_ = false;
    VK_TRY(release(staged, held));
    return write(staged, bytes);
  }
  // Shared blocks are read back from the device, not from pages just written: the reading
  // starts now, ahead of the check behind the writer.
  staged.will_read(end_, whole);
  VK_TRY(staged.seek(end_ + whole));
  placed(staged, whole);
  const auto rest = bytes.last(static_cast<std::size_t>(length - whole));
  held.bytes.assign(rest.begin(), rest.end());
  held.from += whole;
  return {};
}

// Writes the bytes held back, which no chunk shares now.
Result<void> Stager::release(os::File& staged, Held& held) {
  if (held.bytes.empty()) return {};
  VK_TRY(write(staged, held.bytes));
  held.bytes.clear();
  return {};
}

// Writes the chunks of a downloaded range as they arrive, each checked before it is written.
Result<void> Stager::put(const Asset& asset, const Step& step, FetchAhead& downloads, os::File& staged) {
  job_.progress.phase = "Загружаем";
  VK_TRY(job_.report());
  for (std::size_t i = step.first; i < step.last; ++i) {
    const Chunk& chunk = asset.chunks[i];
    VK_TRY_ASSIGN(auto piece, downloads.next());
    if (piece.hash != chunk.hash) return fail("Повреждён блок загрузки");
    VK_TRY(write(staged, piece.bytes));
    job_.progress.downloaded += chunk.size;
    job_.progress.done += chunk.size;
    job_.progress.wasted = job_.feed.wasted() - job_.wasted_before;
    VK_TRY(job_.report());
  }
  return {};
}

Result<void> Stager::write(os::File& staged, std::span<const std::uint8_t> bytes) {
  VK_TRY(staged.write_all(bytes));
  placed(staged, bytes.size());
  return {};
}

// The staged file holds `length` more bytes at its end, written or shared.
void Stager::placed(os::File& staged, std::uint64_t length) {
  end_ += length;
  behind_.wrote(end_);
  hand_on(staged);
}

// Lets the device take the file's data while the rest is still arriving, so that the flush at
// the end of the file waits only for the last part.
void Stager::hand_on(os::File& staged) {
  if (end_ - synced_ < kSyncStep) return;
  (void)staged.start_sync(synced_, end_ - synced_);
  synced_ = end_;
}

}  // namespace

Result<void> stage_all(Job& job, const Lenders& lenders, const Candidates& candidates, const std::vector<Kept>& kept,
                       Plans& plans, const os::Folder& staging, CheckBehind& behind, FetchAhead& ahead) {
  for (std::size_t i = 0; i < job.release.files.size(); ++i) {
    if (candidates.folders[i].empty()) continue;
    bool linked = false;
    if (candidates.unchanged[i]) {
      VK_TRY_ASSIGN(linked, link(job, lenders, job.release.files[i], *candidates.unchanged[i], staging));
    }
    if (linked && candidates.trusted[i]) {
      behind.known(i);
    } else if (linked) {
      behind.whole(i);
    } else {
      VK_TRY(plan_and_queue(job, lenders, i, kept, plans, ahead));
    }
  }
  ahead.finish();
  if (plans.patches) plans.patches->finish();
  Stager stager(job, lenders, staging, behind, plans.patches.get());
  for (std::size_t i : plans.order) VK_TRY(stager.stage(job.release.files[i], kept[i], plans.files[i], ahead));
  return {};
}

}  // namespace vk::installing
