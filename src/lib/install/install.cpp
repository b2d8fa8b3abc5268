#include "lib/install.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "base/digest.h"
#include "base/first_error.h"
#include "base/pool.h"
#include "base/version.h"
#include "lib/install/check_behind.h"
#include "lib/chunker.h"
#include "lib/install/fetch_ahead.h"
#include "lib/platform.h"
#include "lib/install/read_ahead.h"
#include "lib/state.h"
#include "lib/install/unchanged.h"
#include "lib/verify.h"
#include "os/crash_point.h"
#include "os/disk.h"
#include "os/file.h"
#include "os/folder.h"
#include "os/lock.h"
#include "os/random.h"
#include "os/system_error.h"
#include "os/whole_file.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSyncStep = 8 << 20;

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Bytes as the page writes them: MiB with one decimal, a half rounded up.
std::string mebibytes(std::uint64_t bytes) {
  std::uint64_t tenths = (bytes >> 20) * 10 + (((bytes & ((1u << 20) - 1)) * 10 + (1u << 19)) >> 20);
  return fmt::format("{}.{}", tenths / 10, tenths % 10);
}

// Reads up to out.size() bytes at `offset`, stopping early only at the end of the file.
Result<std::size_t> read_full_at(os::File& file, std::span<std::uint8_t> out, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = file.read_at(out.subspan(got), offset + got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// Runs `job` for 0, 1, 2… side by side on `pool`; the error of the lowest one that failed.
Result<void> side_by_side(Pool& pool, std::size_t count, const std::function<Result<void>(std::size_t)>& job) {
  FirstError first;
  try {
    for (std::size_t i = 0; i < count; ++i) {
      pool.submit([&, i] {
        if (!first.needed(i)) return;
        if (auto done = job(i); !done) first.fail(i, done.error());
      });
    }
  } catch (...) {
    // The tasks handed out use what is on this stack.
    pool.wait();
    throw;
  }
  pool.wait();
  return std::move(first).result();
}

// The version text of a version folder's name: what comes before "-repair-".
std::string_view version_of(std::string_view name) { return name.substr(0, name.find("-repair-")); }

class Transaction {
 public:
  // `mend`: `release` is the document of the channel's previous build `game`, which is to become
  // current again; the caller holds the lock.
  Transaction(const fs::path& channel, const std::optional<fs::path>& game, const std::vector<fs::path>& others,
              const Feed& feed, const Release& release, const Reporter& report, const Space& space,
              os::LinkWays ways, bool mend = false)
      : channel_(channel), game_(game), others_(others), feed_(feed), release_(release), report_(report),
        space_(space), ways_(ways), mend_(mend), staging_name_("." + release.version + ".partial"),
        pipeline_(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 6)) {}

  Result<Installed> run();

 private:
  // The verified chunk prefix of a staged file: how many chunks, and their bytes; whether the
  // file is the release's file exactly, and whether it must be made afresh instead of written
  // into (a file shared with an installed build that is not exactly the release's).
  struct Kept {
    std::size_t chunks = 0;
    std::uint64_t bytes = 0;
    bool whole = false;
    bool replace = false;
  };
  // Another installed build, and where each of its files is in its release document.
  // `listed`: its chunks are known from its release document; otherwise (a staging folder of
  // another version) its files are read through to find them. `spare`: what a stopped install or
  // removal left, named by nothing: it goes once the new build is in, or before anything is
  // staged when the disk is short.
  struct Lender {
    fs::path folder;
    Release release;
    std::unordered_map<std::string, std::size_t> assets;
    bool listed = true;
    bool spare = false;
  };
  // How one file is staged: its steps, and for each source number of a copy step the build it
  // copies from (0 the copy in use, n the lender n - 1).
  // `listed`: the copy in use was indexed from its release document, not read.
  struct Planned {
    std::vector<Step> steps;
    std::vector<std::size_t> builds;
    bool listed = false;
  };

  Result<void> report() { return report_(progress_); }
  // The phases, in order.
  Result<void> refuse_downgrade(const State& state);
  void find_lenders(const State& state);
  Result<std::vector<Kept>> kept_prefixes(os::Folder& channel, bool& keep);
  Result<bool> intact(const State& state);
  Result<std::vector<std::vector<fs::path>>> written_since_checked();
  Result<void> reclaim(const os::Folder& channel, const State& state);
  Result<void> drop_spares(const os::Folder& channel);
  void find_candidates(const std::vector<Kept>& kept);
  Result<void> plan_downloads(const std::vector<Kept>& kept, FetchAhead& ahead);
  Result<void> find_unchanged(const std::vector<Kept>& kept);
  Result<void> fits(const std::vector<Kept>& kept);
  Result<os::Folder> make_room(os::Folder& channel, const std::vector<Kept>& kept, bool keep);
  Result<void> stage_all(const os::Folder& staging, const std::vector<Kept>& kept, FetchAhead& ahead);
  Result<void> final_check(const os::Folder& staged);
  Result<void> flush(const os::Folder& staged, const std::vector<bool>& flushed);
  Result<Progress> switch_in(const os::Folder& channel, const State& state);

  Result<Kept> resume(const Asset& asset, os::File& staged);
  Result<void> plan_one(std::size_t i, const std::vector<Kept>& kept);
  void queue(std::size_t i, FetchAhead& ahead);
  bool read_to_plan(const Asset& asset) const;
  Result<Planned> plan_file(const Asset& asset, std::size_t from, const std::vector<std::size_t>& refused);
  std::optional<os::File> open_source(const Asset& asset, std::size_t build) const;
  Result<void> stage(const Asset& asset, Kept kept, const Planned& planned, FetchAhead& ahead,
                     const os::Folder& staging);
  static std::optional<Lender> documented(const fs::path& build);
  Result<bool> link(const Asset& asset, std::size_t source, const os::Folder& staging);
  bool hard_link(std::size_t source) const;
  Result<std::uint64_t> space_needed(const std::vector<Kept>& kept);
  Result<Index> index(const fs::path& installed);
  Result<std::optional<Index>> borrow(const Lender& lender, const Asset& asset);
  Result<std::size_t> copy(const Asset& asset, const Step& step, os::File& installed, bool primary,
                           os::File& staged);
  Result<void> put(const Asset& asset, const Step& step, FetchAhead& downloads, os::File& staged);
  Result<void> write(os::File& staged, std::span<const std::uint8_t> bytes);

  const fs::path& channel_;
  const std::optional<fs::path>& game_;
  const std::vector<fs::path>& others_;
  const Feed& feed_;
  const Release& release_;
  const Reporter& report_;
  const Space& space_;
  const os::LinkWays ways_;
  const bool mend_;
  const std::string staging_name_;
  // The release document as it is stored beside the build: its SHA-256, which marks the staging
  // folder as this release's, and its size. The text itself is written again for the final
  // check to store, so that the install does not hold a second copy of the release all along.
  std::string marker_;
  std::uint64_t document_size_ = 0;
  Progress progress_;
  std::uint64_t wasted_before_ = 0;  // the feed's count of bytes dropped when the install began
  Pipeline pipeline_;
  // The end of what was written to the current staged file, and how far it was handed on to
  // the device.
  std::uint64_t end_ = 0;
  std::uint64_t synced_ = 0;
  std::string executable_;  // the game's executable in the release, relative
  // The copy in use with its release document, when it has a readable one.
  std::optional<Lender> in_use_;
  // The builds asked for chunks that `game_` lacks: the channel's previous, the others' current.
  std::vector<Lender> lenders_;
  // Per asset: the installed copies that may hold it exactly (their folders, and which build each
  // is: 0 the copy in use, then the lenders in order), and the one that does, to be linked.
  std::vector<std::vector<fs::path>> candidates_;
  std::vector<std::vector<std::size_t>> sources_;
  std::vector<std::optional<std::size_t>> unchanged_;
  // The files to be staged, in the order their downloads were queued, and each one's plan (its
  // steps stay where they are once queued).
  std::vector<std::size_t> order_;
  std::vector<Planned> plans_;
  // Reads back each staged file while the next ones are staged; set while staging.
  CheckBehind* behind_ = nullptr;
  // The text of the release document to be stored, made during the final check.
  std::future<std::string> stored_;
  // The free space found before anything was staged: a count made again later is held against
  // it, as what was made since (the staging folder, the marker) is part of that count.
  std::optional<std::uint64_t> free_;
  // The release is the version of the build in use: a repair, which keeps `previous` as it is.
  bool repair_ = false;
  // Per asset, when a repair checked the build in use through before anything was staged:
  // whether its file is the release's.
  std::vector<std::optional<bool>> in_use_checked_;
};

Result<Installed> Transaction::run() {
  // The digest of the release document and the stored document of the copy in use are made on
  // threads of their own meanwhile: the downloads wait for both.
  auto marked = std::async(std::launch::async, [this] {
    // Hashed as it is written, without holding the text.
    Sha256 sha;
    std::uint64_t size = 0;
    release_.write([&](std::string_view piece) {
      sha.update(piece);
      size += piece.size();
    });
    return std::pair{sha.finish(), size};
  });
  auto listed = std::async(std::launch::async, [this] { return game_ ? documented(*game_) : std::nullopt; });
  std::optional<os::LockFile> held;
  if (!mend_) {
    auto taken = os::lock(channel_);
    if (!taken) return std::unexpected(taken.error());
    held.emplace(std::move(*taken));
  }
  auto state = State::load(channel_);
  if (!state) return std::unexpected(state.error());
  VK_TRY(refuse_downgrade(*state));
  repair_ = !mend_ && state->current && version_of(*state->current) == release_.version;
  find_lenders(*state);
  std::tie(marker_, document_size_) = marked.get();
  in_use_ = listed.get();
  // Validation made sure the platform has an executable.
  if (auto path = binary(release_.platform)) executable_ = *path;

  std::uint64_t total = 0;
  for (const auto& asset : release_.files) total += asset.size;
  progress_ = {"Подготовка", 0, total, 0, 0};
  wasted_before_ = feed_.wasted();
  VK_TRY(report());

  auto channel = os::Folder::open(channel_);
  if (!channel) return std::unexpected(channel.error());
  bool keep = false;
  auto kept = kept_prefixes(*channel, keep);
  if (!kept) return std::unexpected(kept.error());
  auto whole = intact(*state);
  if (!whole) return std::unexpected(whole.error());
  VK_TRY(reclaim(*channel, *state));
  if (*whole) {
    // Nothing to mend; what stopped installs left is not needed either.
    VK_TRY(drop_spares(*channel));
    return Installed{progress_, true};
  }
  find_candidates(*kept);
  auto staging = make_room(*channel, *kept, keep);
  if (!staging) return std::unexpected(staging.error());
  // Made before the download-ahead, so that on a failure the requests in flight end first.
  CheckBehind behind(*staging, release_);
  behind_ = &behind;
  // The link is the slowest part: the downloads start before the unchanged files are checked.
  FetchAhead ahead(feed_);
  VK_TRY(plan_downloads(*kept, ahead));
  VK_TRY(find_unchanged(*kept));
  VK_TRY(stage_all(*staging, *kept, ahead));
  VK_TRY(final_check(*staging));
  auto last = switch_in(*channel, *state);
  if (!last) return std::unexpected(last.error());
  // A file that checked out the same as the build in use's (source 0) was not mended.
  auto written = std::count_if(unchanged_.begin(), unchanged_.end(),
                               [](const std::optional<std::size_t>& source) { return source != std::size_t{0}; });
  return Installed{*last, false, static_cast<std::size_t>(written)};
}

Result<void> Transaction::refuse_downgrade(const State& state) {
  VK_TRY(release_.validate(release_.platform, release_.channel));
  if (!state.newest || mend_) return {};
  auto wanted = number(release_.version);
  if (!wanted) return std::unexpected(wanted.error());
  auto newest = number(*state.newest);
  if (!newest) return std::unexpected(newest.error());
  if (*wanted < *newest) {
    return fail(fmt::format("Устаревший выпуск: на сервере {}, установлена {}", release_.version, *state.newest));
  }
  return {};
}

void Transaction::find_lenders(const State& state) {
  std::vector<fs::path> builds;
  auto lend = [&](const fs::path& build) {
    if (build != game_ && std::find(builds.begin(), builds.end(), build) == builds.end()) builds.push_back(build);
  };
  if (state.previous) lend(channel_ / *state.previous);
  if (mend_ && state.current) lend(channel_ / *state.current);
  for (const auto& other : others_) {
    // Read without its lock, as the snapshot reads it: another install may be switching it.
    if (auto theirs = State::load(other); theirs && theirs->current) lend(other / *theirs->current);
  }
  // Their documents are read side by side; a build without a readable one lends nothing.
  std::vector<std::future<std::optional<Lender>>> read;
  for (const auto& build : builds) read.push_back(std::async(std::launch::async, [build] { return documented(build); }));
  for (auto& lender : read) {
    if (auto found = lender.get()) lenders_.push_back(std::move(*found));
  }
}

// What an earlier attempt at this release staged and verified: each file's chunk prefix. `keep`
// says whether the staging folder there belongs to this release.
Result<std::vector<Transaction::Kept>> Transaction::kept_prefixes(os::Folder& channel, bool& keep) {
  std::vector<Kept> kept(release_.files.size());
  auto kind = channel.kind(staging_name_);
  if (!kind) return std::unexpected(kind.error());
  keep = false;
  if (*kind == os::Folder::Kind::missing) return kept;
  auto found = os::read_file(channel_ / "staging.sha256", marker_.size());
  // Anything but a folder there is damage as well: through a link the staged files would land
  // somewhere else.
  keep = *kind == os::Folder::Kind::folder && found && *found == marker_;
  if (!keep) return kept;
  auto earlier = channel.folder(staging_name_);
  for (std::size_t i = 0; earlier && i < kept.size(); ++i) {
    // A file that cannot be opened there keeps nothing; staging makes it afresh.
    auto file = os::open_below(*earlier, release_.files[i].path);
    if (!file) continue;
    auto found_prefix = resume(release_.files[i], *file);
    if (!found_prefix) return std::unexpected(found_prefix.error());
    kept[i] = *found_prefix;
  }
  return kept;
}

// A repair of a build in use that is this very release checks that build through first: when
// every file is the release's, there is nothing to mend and nothing is changed. A build to be
// made current again is checked where its files were written since it was checked itself. What
// was found spares the check of the unchanged files later.
Result<bool> Transaction::intact(const State& state) {
  std::vector<std::vector<fs::path>> asked;
  if (mend_) {
    auto written = written_since_checked();
    if (!written) return std::unexpected(written.error());
    asked = std::move(*written);
  } else if (repair_ && game_ && *game_ == channel_ / *state.current && in_use_ && in_use_->release == release_) {
    asked.assign(release_.files.size(), {*game_});
  } else {
    return false;
  }
  progress_.phase = "Проверяем файлы";
  VK_TRY(report());
  auto found = vk::find_unchanged(release_, asked, pipeline_.workers(), [&] { return report(); });
  if (!found) return std::unexpected(found.error());
  in_use_checked_.assign(release_.files.size(), std::nullopt);
  bool whole = true;
  for (std::size_t i = 0; i < found->size(); ++i) {
    in_use_checked_[i] = asked[i].empty() || (*found)[i].has_value();
    whole = whole && *in_use_checked_[i];
  }
  if (whole) {
    progress_.done = progress_.total;
    VK_TRY(report());
  }
  return whole;
}

// Per asset, the build to be made current again when its file there may have changed since the
// build was checked, else nothing: a file of another size, or one whose bytes were written after
// its release document was stored (just after the check). Giving a file another name (a later
// build sharing it) or mode leaves the time of its bytes as it is, so only a write counts.
Result<std::vector<std::vector<fs::path>>> Transaction::written_since_checked() {
  std::vector<std::vector<fs::path>> asked(release_.files.size(), {*game_});
  auto document = os::File::open(fs::path(*game_) += ".json", os::File::Mode::read);
  if (!document) return std::unexpected(document.error());
  auto checked = document->modified();
  if (!checked) return std::unexpected(checked.error());
  auto root = os::Folder::open(*game_);
  if (!root) return asked;
  for (std::size_t i = 0; i < release_.files.size(); ++i) {
    auto file = os::open_below(*root, release_.files[i].path);
    if (!file) continue;
    auto size = file->size();
    auto written = file->modified();
    if (size && written && *size == release_.files[i].size && *written < *checked) asked[i].clear();
  }
  return asked;
}

// What a stopped install or removal left in the channel folder and the state does not name: a
// version folder whose release document (or, without one, this release, when it is of this
// version) lists files that are all there at their sizes lends its chunks and goes once the new
// build is in; the staging folder of another version lends what it staged, read through, and goes
// then too. Everything else of the kind goes now: half-removed builds, documents without a build,
// links and files of those names.
Result<void> Transaction::reclaim(const os::Folder& channel, const State& state) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(channel_, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::unexpected(os::system_error("list", channel_, ec));
  std::sort(names.begin(), names.end());
  auto named = [&](std::string_view name) {
    return name == state.current || name == state.previous || (game_ && channel_ / name == *game_);
  };
  auto complete = [](const Lender& build) {
    auto root = os::Folder::open(build.folder);
    if (!root) return false;
    for (const Asset& asset : build.release.files) {
      auto file = os::open_below(*root, asset.path);
      auto size = file ? file->size() : Result<std::uint64_t>(std::unexpected(file.error()));
      if (!size || *size != asset.size) return false;
    }
    return true;
  };
  for (const std::string& name : names) {
    auto kind = channel.kind(name);
    if (!kind) return std::unexpected(kind.error());
    if (name.size() > 9 && name.starts_with('.') && name.ends_with(".partial") && name != staging_name_) {
      // A rollback leaves a paused install of another version to the next "apply".
      if (mend_) continue;
      if (*kind == os::Folder::Kind::folder && number(std::string_view(name).substr(1, name.size() - 9))) {
        lenders_.push_back({channel_ / name, {}, {}, false, true});
      } else {
        VK_TRY(channel.remove(name));
      }
      continue;
    }
    if (name.ends_with(".json") && check_folder(std::string_view(name).substr(0, name.size() - 5))) {
      const std::string build = name.substr(0, name.size() - 5);
      auto built = channel.kind(build);
      if (!built) return std::unexpected(built.error());
      if (!named(build) && *built == os::Folder::Kind::missing) VK_TRY(channel.remove(name));
      continue;
    }
    if (!check_folder(name) || named(name)) continue;
    std::optional<Lender> left;
    if (*kind == os::Folder::Kind::folder) {
      left = documented(channel_ / name);
      if (!left && present(channel_ / (name + ".json"))) {
        // A document that does not read: the build cannot be told apart from damage.
      } else if (!left && version_of(name) == release_.version) {
        // Renamed into place before its document was stored: this release's own build.
        left = Lender{channel_ / name, release_, {}};
        for (std::size_t i = 0; i < release_.files.size(); ++i) left->assets.emplace(release_.files[i].path, i);
      }
    }
    if (left && complete(*left)) {
      left->spare = true;
      lenders_.push_back(std::move(*left));
      continue;
    }
    VK_TRY(channel.remove(name));
    VK_TRY(channel.remove(name + ".json"));
  }
  return {};
}

// The builds and staging folders that a stopped install left go now, before anything is staged.
Result<void> Transaction::drop_spares(const os::Folder& channel) {
  for (const Lender& lender : lenders_) {
    if (!lender.spare) continue;
    const std::string name = lender.folder.filename().string();
    VK_TRY(channel.remove(name));
    if (lender.listed) VK_TRY(channel.remove(name + ".json"));
  }
  std::erase_if(lenders_, [](const Lender& l) { return l.spare; });
  return {};
}

// The staging folder of another release of this version goes (no install could resume it: the
// marker names one release). Then everything not kept must fit on the disk, every file that an
// installed copy may hold exactly taken as linked; when it does not, the builds and staging
// folders left by stopped installs go after all, and the count is made again. The marker names
// this release (but for a rollback's build) and the staging folder is opened.
Result<os::Folder> Transaction::make_room(os::Folder& channel, const std::vector<Kept>& kept, bool keep) {
  auto kind = channel.kind(staging_name_);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != os::Folder::Kind::missing && !keep) VK_TRY(channel.remove(staging_name_));
  auto room = fits(kept);
  if (!room && std::any_of(lenders_.begin(), lenders_.end(), [](const Lender& l) { return l.spare; })) {
    VK_TRY(drop_spares(channel));
    free_.reset();
    find_candidates(kept);
    room = fits(kept);
  }
  VK_TRY(room);
  // A build made again for a rollback leaves the marker to the paused install it may name: that
  // install's staging folder is resumed by the next apply only while the marker names it.
  if (!mend_) VK_TRY(os::save(channel_ / "staging.sha256", marker_));
  os::crash_point("marked");
  return channel.make_folder(staging_name_);
}

Result<void> Transaction::fits(const std::vector<Kept>& kept) {
  auto needed = space_needed(kept);
  if (!needed) return std::unexpected(needed.error());
  if (!free_) {
    auto available = space_(channel_);
    if (!available) return std::unexpected(available.error());
    free_ = *available;
  }
  if (*free_ < *needed) {
    return fail(fmt::format("Недостаточно места на диске: нужно {} МиБ, свободно {} МиБ", mebibytes(*needed),
                            mebibytes(*free_)));
  }
  return {};
}

// Every file that no installed copy may hold exactly is planned (the installed copies indexed),
// and its downloads queued, before anything else: they run ahead of the staging, which copies
// local chunks meanwhile. Staging takes the files in the order their downloads are queued; the
// files planned from release documents (at once) go first, those with the most to copy after
// their last download first of all, so that little is left to copy and check once the last
// byte has arrived. A file that must be read to be planned is queued as soon as it is planned.
Result<void> Transaction::plan_downloads(const std::vector<Kept>& kept, FetchAhead& ahead) {
  plans_.assign(release_.files.size(), {});
  std::vector<std::size_t> listed, read;
  for (std::size_t i = 0; i < release_.files.size(); ++i) {
    if (candidates_[i].empty()) (read_to_plan(release_.files[i]) ? read : listed).push_back(i);
  }
  std::vector<std::uint64_t> after_last(release_.files.size());
  for (std::size_t i : listed) {
    VK_TRY(plan_one(i, kept));
    const auto& steps = plans_[i].steps;
    auto last = std::find_if(steps.rbegin(), steps.rend(), [](const Step& s) { return s.kind == Step::Kind::fetch; });
    after_last[i] = last == steps.rend() ? release_.files[i].size : release_.files[i].size - last->at - (last->end - last->start);
  }
  std::stable_sort(listed.begin(), listed.end(), [&](std::size_t a, std::size_t b) { return after_last[a] > after_last[b]; });
  // The first download has a connection already open (the document's) while the others are
  // still being opened: of the files first in line, the one with the largest first range goes
  // first and keeps the link busy meanwhile.
  auto first_range = [&](std::size_t i) -> std::uint64_t {
    for (const Step& step : plans_[i].steps) {
      if (step.kind == Step::Kind::fetch) return step.end - step.start;
    }
    return 0;
  };
  if (!listed.empty()) {
    auto tied = std::find_if(listed.begin(), listed.end(),
                             [&](std::size_t i) { return after_last[i] != after_last[listed.front()]; });
    auto largest = std::max_element(listed.begin(), tied,
                                    [&](std::size_t a, std::size_t b) { return first_range(a) < first_range(b); });
    std::rotate(listed.begin(), largest, largest + 1);
  }
  for (std::size_t i : listed) queue(i, ahead);
  for (std::size_t i : read) {
    VK_TRY(plan_one(i, kept));
    queue(i, ahead);
  }
  return {};
}

// Whether planning `asset` reads the copy in use: it has no release document that lists the file.
bool Transaction::read_to_plan(const Asset& asset) const {
  return game_ && !(in_use_ && in_use_->assets.contains(asset.path));
}

// The steps of file `i`, unless it is staged whole.
Result<void> Transaction::plan_one(std::size_t i, const std::vector<Kept>& kept) {
  const Asset& asset = release_.files[i];
  if (kept[i].chunks == asset.chunks.size()) return {};
  auto planned = plan_file(asset, kept[i].chunks, {});
  if (!planned) return std::unexpected(planned.error());
  plans_[i] = std::move(*planned);
  return {};
}

// Puts file `i` next in the staging order and queues its downloads.
void Transaction::queue(std::size_t i, FetchAhead& ahead) {
  order_.push_back(i);
  std::vector<Range> ranges;
  for (const Step& step : plans_[i].steps) {
    if (step.kind == Step::Kind::fetch) ranges.push_back({&release_.files[i], &step});
  }
  ahead.add(ranges);
}

// The unchanged files go first; one that turned out not to be or cannot be linked is planned
// after the others and copied like the rest.
Result<void> Transaction::stage_all(const os::Folder& staging, const std::vector<Kept>& kept, FetchAhead& ahead) {
  for (std::size_t i = 0; i < release_.files.size(); ++i) {
    if (candidates_[i].empty()) continue;
    bool linked = false;
    if (unchanged_[i]) {
      auto made = link(release_.files[i], *unchanged_[i], staging);
      if (!made) return std::unexpected(made.error());
      linked = *made;
    }
    if (linked) {
      behind_->whole(i);
    } else {
      VK_TRY(plan_one(i, kept));
      queue(i, ahead);
    }
  }
  ahead.finish();
  for (std::size_t i : order_) VK_TRY(stage(release_.files[i], kept[i], plans_[i], ahead, staging));
  return {};
}

// Every file that was not checked while the next ones were staged is checked now.
Result<void> Transaction::final_check(const os::Folder& staged) {
  const fs::path staging = channel_ / staging_name_;
  // The release document to be stored beside the build is written out meanwhile.
  stored_ = std::async(std::launch::async, [this] { return release_.write(); });
  progress_.phase = "Проверяем установку";
  VK_TRY(report());
  const std::vector<bool> checked = behind_->finish();
  VK_TRY(flush(staged, checked));
  VK_TRY(verify(staging, release_, pipeline_.workers(), checked));
  VK_TRY(report());
  // The staged files and their folder entries must reach the device before the build is
  // switched in, or a power cut could leave the state naming a build with missing files.
  std::set<fs::path> folders{staging};
  for (const Asset& asset : release_.files) {
    for (fs::path folder = (staging / asset.path).parent_path(); folder != staging; folder = folder.parent_path()) {
      folders.insert(folder);
    }
  }
  const std::vector<fs::path> listed(folders.begin(), folders.end());
  return side_by_side(pipeline_.workers(), listed.size(), [&](std::size_t i) { return os::sync_folder(listed[i]); });
}

// Every staged file not `flushed` already reaches the device, side by side: many small files
// take about as long as one of them.
Result<void> Transaction::flush(const os::Folder& staged, const std::vector<bool>& flushed) {
  std::vector<std::size_t> left;
  for (std::size_t i = 0; i < release_.files.size(); ++i) {
    if (!flushed[i]) left.push_back(i);
  }
  return side_by_side(pipeline_.workers(), left.size(), [&](std::size_t k) -> Result<void> {
    auto file = os::open_below(staged, release_.files[left[k]].path);
    if (!file) return std::unexpected(file.error());
    return file->sync();
  });
}

// The checked build becomes a version folder (a "-repair-" one beside a build of that version
// already there), its release document is stored beside it and the state names it. An update
// makes the build it replaces `previous` and retires the old previous; a repair keeps `previous`
// and retires the damaged copy. What stopped installs left and lent their chunks goes too.
Result<Progress> Transaction::switch_in(const os::Folder& channel, const State& state) {
  std::string name = release_.version;
  if (present(channel_ / name)) {
    for (;;) {
      auto suffix = os::random_alnum(6);
      if (!suffix) return std::unexpected(suffix.error());
      std::string probe = "repair-" + *suffix;
      std::error_code ec;
      if (fs::create_directory(channel_ / probe, ec)) {
        fs::remove(channel_ / probe, ec);
        name = release_.version + "-" + probe;
        break;
      }
      // Anything at that name is a collision; only another failure ends the install.
      if (ec && ec != std::errc::file_exists) {
        return std::unexpected(os::system_error("create", channel_ / probe, ec));
      }
    }
  }
  os::crash_point("staged");
  {
    const fs::path staging = channel_ / staging_name_;
    std::error_code ec;
    fs::rename(staging, channel_ / name, ec);
    if (ec) return std::unexpected(os::system_error("rename " + staging.string() + " to", channel_ / name, ec));
  }
  os::crash_point("renamed");

  State next = state;
  std::vector<std::string> retired;
  if (repair_) {
    retired.push_back(*state.current);
  } else if (mend_) {
    // A rollback: the build in use becomes previous, the damaged one it replaces goes.
    retired.push_back(*state.previous);
    next.previous = state.current;
  } else {
    if (state.previous) retired.push_back(*state.previous);
    next.previous = state.current;
  }
  next.current = name;
  if (!mend_) next.newest = release_.version;
  VK_TRY(os::save(channel_ / (name + ".json"), stored_.get()));
  os::crash_point("stored");
  VK_TRY(next.commit(channel_));
  os::crash_point("committed");

  // Errors here change nothing of the install: what is left goes at the next one.
  for (const Lender& lender : lenders_) {
    if (lender.spare) retired.push_back(lender.folder.filename().string());
  }
  for (const std::string& old : retired) {
    if (old == next.current || old == next.previous) continue;
    (void)channel.remove(old);
    os::crash_point("retiring");
    if (check_folder(old)) (void)channel.remove(old + ".json");
  }
  return progress_;
}

Result<void> Transaction::write(os::File& staged, std::span<const std::uint8_t> bytes) {
  VK_TRY(staged.write_all(bytes));
  end_ += bytes.size();
  behind_->wrote(end_);
  // Let the device take the file's data while the rest is still arriving, so that the flush
  // at the end of the file waits only for the last part.
  if (end_ - synced_ >= kSyncStep) {
    (void)staged.start_sync(synced_, end_ - synced_);
    synced_ = end_;
  }
  return {};
}

// The steps of `asset` from chunk `from` on, given the installed copies of the file: the one in
// use first, then each lender not `refused`, as long as some chunk is still found in none of them.
Result<Transaction::Planned> Transaction::plan_file(const Asset& asset, std::size_t from,
                                                    const std::vector<std::size_t>& refused) {
  Planned planned;
  std::vector<Index> indexes;
  auto lacking = [&] {
    for (std::size_t i = from; i < asset.chunks.size(); ++i) {
      const std::string hash = asset.chunks[i].hash.str();
      if (std::none_of(indexes.begin(), indexes.end(), [&](const Index& index) { return index.contains(hash); })) {
        return true;
      }
    }
    return false;
  };
  planned.builds.push_back(0);
  indexes.emplace_back();
  // The copy in use is indexed from its release document unless one of its chunks failed to
  // check out against it: then its file is read through.
  const bool trusted = std::find(refused.begin(), refused.end(), 0) == refused.end();
  std::optional<Index> listed;
  if (in_use_ && trusted) {
    auto borrowed = borrow(*in_use_, asset);
    if (!borrowed) return std::unexpected(borrowed.error());
    listed = std::move(*borrowed);
  }
  if (listed) {
    indexes[0] = std::move(*listed);
    planned.listed = true;
  } else if (game_) {
    // Only a regular file is a source: a folder in the installed copy where the release has
    // a file means there is no installed copy of that file.
    fs::path path = *game_ / asset.path;
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
      progress_.phase = "Проверяем файлы";
      auto built = index(path);
      if (!built) return std::unexpected(built.error());
      indexes[0] = std::move(*built);
    }
  }
  for (std::size_t l = 0; l < lenders_.size(); ++l) {
    if (!lacking()) break;
    if (std::find(refused.begin(), refused.end(), l + 1) != refused.end()) continue;
    auto lent = borrow(lenders_[l], asset);
    if (!lent) return std::unexpected(lent.error());
    if (*lent) {
      planned.builds.push_back(l + 1);
      indexes.push_back(std::move(**lent));
    }
  }
  auto steps = plan(asset, from, indexes);
  if (!steps) return std::unexpected(steps.error());
  planned.steps = std::move(*steps);
  return planned;
}

// The installed copy of `asset` in build `build` (see Planned), open for reading; nothing when it
// is not a regular file that opens.
std::optional<os::File> Transaction::open_source(const Asset& asset, std::size_t build) const {
  fs::path path = (build == 0 ? *game_ : lenders_[build - 1].folder) / asset.path;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto file = os::File::open(path, os::File::Mode::read);
  if (!file) return std::nullopt;
  return std::move(*file);
}

Result<void> Transaction::stage(const Asset& asset, Kept kept, const Planned& planned, FetchAhead& ahead,
                                const os::Folder& staging) {
  // The release carries no file modes; the game's own executable must be runnable. Every staged
  // file ends read-only, so that a file that builds share cannot be changed through one of them.
  const bool program = asset.path == executable_;
  const std::size_t index = static_cast<std::size_t>(&asset - release_.files.data());
  if (kept.whole) {
    // An earlier attempt may have stopped before the file reached the device.
    auto staged = os::open_below(staging, asset.path);
    if (!staged) return std::unexpected(staged.error());
    VK_TRY(staged->sync());
    VK_TRY(staged->make_read_only(program));
    VK_TRY(staged->close());
    behind_->whole(index);
    return {};
  }
  if (kept.replace) VK_TRY(os::remove_below(staging, asset.path));
  // The staging folder was kept from an earlier attempt and may have been changed since: a link
  // in it is never written through but removed, like any entry of the wrong kind, and staged
  // afresh.
  auto staged = os::make_below(staging, asset.path);
  if (!staged) return std::unexpected(staged.error());

  VK_TRY(staged->truncate(kept.bytes));
  VK_TRY(staged->seek(kept.bytes));
  end_ = synced_ = kept.bytes;
  behind_->writing(index, end_);

  // Downloads come from `ahead` in the order of the first plan. After a lender failed, the rest
  // of the file is planned anew without it: the downloads queued for the rest are passed over,
  // and the new plan's run on a download-ahead of their own.
  const Planned* current = &planned;
  FetchAhead* downloads = &ahead;
  Planned again;
  std::optional<FetchAhead> own;
  std::vector<std::size_t> refused;
  std::vector<std::optional<os::File>> files(planned.builds.size());
  for (std::size_t s = 0; s < current->steps.size(); ++s) {
    const Step& step = current->steps[s];
    if (step.kind == Step::Kind::fetch) {
      VK_TRY(put(asset, step, *downloads, *staged));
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
      auto copied = copy(asset, step, *file, primary, *staged);
      if (!copied) return std::unexpected(copied.error());
      reached = *copied;
    } else if (primary) {
      return fail("Исходный файл изменился");
    }
    if (reached == step.last) continue;
    // A lender whose chunk no longer checks out (or whose file is gone) lends nothing more.
    for (std::size_t t = s + 1; t < current->steps.size(); ++t) {
      const Step& passed = current->steps[t];
      for (std::size_t i = passed.first; passed.kind == Step::Kind::fetch && i < passed.last; ++i) {
        if (auto chunk = downloads->next(); !chunk) return std::unexpected(chunk.error());
      }
    }
    refused.push_back(build);
    auto replanned = plan_file(asset, reached, refused);
    if (!replanned) return std::unexpected(replanned.error());
    own.reset();
    again = std::move(*replanned);
    current = &again;
    downloads = &own.emplace(feed_);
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
  // The device takes the rest of the file while the next ones are staged; the final check waits
  // for all of them at once.
  if (end_ > synced_) (void)staged->start_sync(synced_, end_ - synced_);
  VK_TRY(staged->make_read_only(program));
  VK_TRY(staged->close());
  behind_->done();
  return {};
}

// An installed build with its release document, or nothing without a readable one.
std::optional<Transaction::Lender> Transaction::documented(const fs::path& build) {
  auto text = os::read_file(fs::path(build) += ".json", kMaxSignedDocument);
  if (!text) return std::nullopt;
  auto release = Release::read(*text);
  if (!release) return std::nullopt;
  Lender lender{build, std::move(*release), {}};
  for (std::size_t i = 0; i < lender.release.files.size(); ++i) lender.assets.emplace(lender.release.files[i].path, i);
  return lender;
}

// The installed copies that may hold a file that nothing staged yet exactly: listed with the
// same size and digest in the copy's release document (the copy in use without one: of the same
// size). Until they are checked, each such file is taken to be the first one's.
void Transaction::find_candidates(const std::vector<Kept>& kept) {
  const std::optional<Lender>& in_use = in_use_;
  auto lists = [](const Lender& build, const Asset& asset) {
    auto found = build.assets.find(asset.path);
    if (found == build.assets.end()) return false;
    const Asset& listed = build.release.files[found->second];
    return listed.size == asset.size && listed.hash == asset.hash;
  };
  candidates_.assign(release_.files.size(), {});
  sources_.assign(release_.files.size(), {});
  for (std::size_t i = 0; i < release_.files.size(); ++i) {
    const Asset& asset = release_.files[i];
    if (kept[i].bytes > 0 || kept[i].whole) continue;
    auto add = [&](const fs::path& folder, std::size_t source) {
      candidates_[i].push_back(folder);
      sources_[i].push_back(source);
    };
    if (game_) {
      std::error_code ec;
      if (in_use ? lists(*in_use, asset) : fs::file_size(*game_ / asset.path, ec) == asset.size && !ec) add(*game_, 0);
    }
    for (std::size_t l = 0; l < lenders_.size(); ++l) {
      if (lists(lenders_[l], asset)) add(lenders_[l].folder, l + 1);
    }
  }
  unchanged_.assign(release_.files.size(), std::nullopt);
  for (std::size_t i = 0; i < release_.files.size(); ++i) {
    if (!sources_[i].empty()) unchanged_[i] = sources_[i].front();
  }
}

// Which of the candidates hold their file exactly: checked through, but for the files of the
// build in use that a repair checked already. Where that is not the first one, the free space is
// counted again.
Result<void> Transaction::find_unchanged(const std::vector<Kept>& kept) {
  if (std::all_of(candidates_.begin(), candidates_.end(), [](const auto& c) { return c.empty(); })) return {};
  progress_.phase = "Проверяем файлы";
  auto asked = candidates_;
  std::vector<std::size_t> passed(asked.size(), 0);
  auto checked = [&](std::size_t i) -> std::optional<bool> {
    if (i >= in_use_checked_.size() || sources_[i].empty() || sources_[i].front() != 0) return std::nullopt;
    return in_use_checked_[i];
  };
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (auto known = checked(i)) {
      asked[i].erase(asked[i].begin(), *known ? asked[i].end() : asked[i].begin() + 1);
      passed[i] = 1;
    }
  }
  auto found = vk::find_unchanged(release_, asked, pipeline_.workers(), [&] { return report(); });
  if (!found) return std::unexpected(found.error());
  const auto taken = unchanged_;
  for (std::size_t i = 0; i < found->size(); ++i) {
    if (auto known = checked(i); known && *known) {
      unchanged_[i] = 0;
    } else {
      unchanged_[i] = (*found)[i] ? std::optional(sources_[i][*(*found)[i] + passed[i]]) : std::nullopt;
    }
  }
  return unchanged_ == taken ? Result<void>() : fits(kept);
}

// Puts the installed file that holds `asset` exactly into the staging folder without writing its
// bytes; false when the file system refuses every way, and the bytes are to be copied.
Result<bool> Transaction::link(const Asset& asset, std::size_t source, const os::Folder& staging) {
  const fs::path& folder = source == 0 ? *game_ : lenders_[source - 1].folder;
  auto from = os::Folder::open(folder);
  if (!from) return false;
  os::LinkWays ways = ways_;
  ways.hard_link = hard_link(source);
  const unsigned mode = asset.path == executable_ ? 0555 : 0444;
  if (os::link_below(*from, staging, asset.path, mode, ways) == os::Linked::none) return false;
  progress_.done += asset.size;
  progress_.reused += asset.size;
  progress_.phase = "Собираем игру";
  VK_TRY(report());
  return true;
}

// Whether a hard link to the files of `source` may be made: only to the channel's own builds. A
// change to a file shared so shows through every build that holds it, so builds of another
// channel get a clone or a copy, and the copy beside the launcher is not the install's to share.
bool Transaction::hard_link(std::size_t source) const {
  const fs::path& folder = source == 0 ? *game_ : lenders_[source - 1].folder;
  return ways_.hard_link && folder.parent_path() == channel_;
}

// What staging will take of the channel's file system: the data of every file neither kept whole
// nor linked, in whole blocks (less the blocks of a kept prefix), one block for each file and
// folder entry, and the stored release document, the marker and the state file. A file counts as
// linked only where a hard link can be made; a clone is not known to be possible beforehand.
Result<std::uint64_t> Transaction::space_needed(const std::vector<Kept>& kept) {
  auto reported = os::block_size(channel_);
  if (!reported) return std::unexpected(reported.error());
  const std::uint64_t block = std::max<std::uint64_t>(*reported, 1);
  auto blocks = [&](std::uint64_t bytes) { return (bytes + block - 1) / block * block; };
  std::vector<std::optional<bool>> linkable(lenders_.size() + 1);
  auto linked = [&](std::size_t i) {
    if (!unchanged_[i] || !hard_link(*unchanged_[i])) return false;
    std::optional<bool>& known = linkable[*unchanged_[i]];
    if (!known) {
      const fs::path& folder = *unchanged_[i] == 0 ? *game_ : lenders_[*unchanged_[i] - 1].folder;
      auto same = os::same_file_system(folder, channel_);
      known = same && *same;
    }
    return *known;
  };
  std::uint64_t needed = blocks(document_size_) + 3 * block;
  std::set<std::string_view> folders{""};
  for (std::size_t i = 0; i < release_.files.size(); ++i) {
    const Asset& asset = release_.files[i];
    for (auto slash = asset.path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = asset.path.rfind('/', slash - 1)) {
      if (!folders.insert(std::string_view(asset.path).substr(0, slash)).second) break;
    }
    needed += block;
    if (kept[i].whole || linked(i)) continue;
    needed += blocks(asset.size) - blocks(kept[i].bytes);
  }
  return needed + folders.size() * block;
}

Result<Transaction::Kept> Transaction::resume(const Asset& asset, os::File& staged) {
  auto shared = staged.shared();
  if (!shared) return std::unexpected(shared.error());
  auto length = staged.size();
  if (!length) return std::unexpected(length.error());
  // A file shared with an installed build is never written into, so only the whole of it can be
  // kept: its chunks are counted once they all check out.
  Kept kept;
  std::size_t sent = 0;
  std::uint64_t offset = 0;
  ReadAhead ahead(pipeline_, [&](std::span<std::uint8_t> buffer) -> Result<std::optional<Filled>> {
    if (sent == asset.chunks.size()) return std::nullopt;
    std::size_t size = asset.chunks[sent].size;
    auto got = read_full_at(staged, buffer.first(size), offset);
    // A read that fails or comes up short ends what can be kept.
    if (!got || *got != size) return std::nullopt;
    Filled filled{size, offset};
    offset += size;
    ++sent;
    return filled;
  });
  for (; kept.chunks < asset.chunks.size(); ++kept.chunks) {
    const Chunk& chunk = asset.chunks[kept.chunks];
    auto piece = ahead.next();
    if (!piece || !*piece) break;
    if ((*piece)->hash != chunk.hash) break;
    kept.bytes += chunk.size;
    if (*shared) continue;
    progress_.done += chunk.size;
    VK_TRY(report());
  }
  kept.whole = kept.chunks == asset.chunks.size() && *length == asset.size;
  if (*shared) {
    if (!kept.whole) return Kept{.replace = true};
    progress_.done += kept.bytes;
    VK_TRY(report());
  } else if (!kept.whole) {
    // Staged whole by an earlier attempt and made read-only, then changed: cut back and written.
    VK_TRY(staged.make_writable());
  }
  return kept;
}

// A lender's chunks of the file of `asset` as its release document lists them (the build was
// checked against it when it was installed; every chunk copied is checked again), or as reading
// the file finds them when it has none. Nothing when the document has no such file or the build
// has no regular file there.
Result<std::optional<Index>> Transaction::borrow(const Lender& lender, const Asset& asset) {
  auto listed = lender.assets.find(asset.path);
  if (lender.listed && listed == lender.assets.end()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(lender.folder / asset.path, ec)) return std::nullopt;
  if (!lender.listed) {
    progress_.phase = "Проверяем файлы";
    auto read = index(lender.folder / asset.path);
    if (!read) return std::unexpected(read.error());
    return std::move(*read);
  }
  Index found;
  std::uint64_t offset = 0;
  for (const Chunk& chunk : lender.release.files[listed->second].chunks) {
    found.insert_or_assign(chunk.hash.str(), offset);
    offset += chunk.size;
  }
  return found;
}

// The chunks of the installed copy of one file: digest to offset, the later offset winning.
Result<Index> Transaction::index(const fs::path& installed) {
  auto file = os::File::open(installed, os::File::Mode::read);
  if (!file) return std::unexpected(file.error());
  Chunker chunker(*file);
  ReadAhead ahead(pipeline_, [&](std::span<std::uint8_t> buffer) -> Result<std::optional<Filled>> {
    auto piece = chunker.next();
    if (!piece) return std::unexpected(piece.error());
    if (!*piece) return std::nullopt;
    std::copy((*piece)->bytes.begin(), (*piece)->bytes.end(), buffer.begin());
    return Filled{(*piece)->bytes.size(), (*piece)->offset};
  });
  Index found;
  for (;;) {
    auto piece = ahead.next();
    if (!piece) return std::unexpected(piece.error());
    if (!*piece) break;
    found.insert_or_assign(std::move((*piece)->hash), (*piece)->offset);
    VK_TRY(report());
  }
  return found;
}

// Copies the chunks of `step`; returns the number of the chunk it reached. A chunk of the copy in
// use (`primary`) that no longer checks out fails with "Исходный файл изменился"; one of a
// lender ends the copy early, at that chunk.
Result<std::size_t> Transaction::copy(const Asset& asset, const Step& step, os::File& installed, bool primary,
                                      os::File& staged) {
  std::size_t sent = step.first;
  ReadAhead ahead(pipeline_, [&](std::span<std::uint8_t> buffer) -> Result<std::optional<Filled>> {
    if (sent == step.last) return std::nullopt;
    std::uint64_t at = step.from[sent - step.first];
    auto got = read_full_at(installed, buffer.first(asset.chunks[sent++].size), at);
    if (!got) return std::unexpected(got.error());
    // A short read means the file has changed since it was indexed; the hash check says so.
    return Filled{*got, at};
  });
  for (std::size_t i = step.first; i < step.last; ++i) {
    const Chunk& chunk = asset.chunks[i];
    auto piece = ahead.next();
    if (!piece && primary) return std::unexpected(piece.error());
    if (!piece || !*piece || (*piece)->hash != chunk.hash || (*piece)->bytes.size() != chunk.size) {
      if (primary) return fail("Исходный файл изменился");
      return i;
    }
    VK_TRY(write(staged, (*piece)->bytes));
    progress_.reused += chunk.size;
    progress_.done += chunk.size;
    progress_.phase = "Собираем игру";
    VK_TRY(report());
  }
  return step.last;
}

// Writes the chunks of a downloaded range as they arrive, each checked before it is written.
Result<void> Transaction::put(const Asset& asset, const Step& step, FetchAhead& downloads, os::File& staged) {
  progress_.phase = "Загружаем";
  VK_TRY(report());
  for (std::size_t i = step.first; i < step.last; ++i) {
    const Chunk& chunk = asset.chunks[i];
    auto piece = downloads.next();
    if (!piece) return std::unexpected(piece.error());
    if (piece->hash != chunk.hash) return fail("Повреждён блок загрузки");
    VK_TRY(write(staged, piece->bytes));
    progress_.downloaded += chunk.size;
    progress_.done += chunk.size;
    progress_.wasted = feed_.wasted() - wasted_before_;
    VK_TRY(report());
  }
  return {};
}

}  // namespace

Index::Index(std::initializer_list<std::pair<std::string_view, std::uint64_t>> entries) {
  for (const auto& [hash, offset] : entries) insert_or_assign(hash, offset);
}

std::size_t Index::First::operator()(const Bytes& bytes) const noexcept {
  std::size_t out;
  std::memcpy(&out, bytes.data(), sizeof out);
  return out;
}

std::optional<Index::Bytes> Index::bytes_of(std::string_view hash) {
  if (hash.size() != 64) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < 64; ++i) {
    char c = hash[i];
    int nibble = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (nibble < 0) return std::nullopt;
    out[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? nibble << 4 : out[i / 2] | nibble);
  }
  return out;
}

void Index::insert_or_assign(std::string_view hash, std::uint64_t offset) {
  if (auto bytes = bytes_of(hash)) offsets_.insert_or_assign(*bytes, offset);
}

std::optional<std::uint64_t> Index::find(std::string_view hash) const {
  auto bytes = bytes_of(hash);
  if (!bytes) return std::nullopt;
  auto found = offsets_.find(*bytes);
  if (found == offsets_.end()) return std::nullopt;
  return found->second;
}

Result<std::vector<Step>> plan(const Asset& asset, std::size_t kept, const std::vector<Index>& installed) {
  const std::size_t count = asset.chunks.size();
  // The first copy that holds a chunk, and the chunk's offset there.
  auto find = [&](std::size_t i) -> std::optional<std::pair<std::size_t, std::uint64_t>> {
    for (std::size_t source = 0; source < installed.size(); ++source) {
      if (auto found = installed[source].find(asset.chunks[i].hash.str())) return std::pair{source, *found};
    }
    return std::nullopt;
  };
  std::uint64_t position = 0;
  for (std::size_t i = 0; i < kept; ++i) position += asset.chunks[i].size;
  std::vector<Step> steps;
  for (std::size_t i = kept; i < count;) {
    Step step;
    step.first = i;
    step.at = position;
    if (auto found = find(i)) {
      step.kind = Step::Kind::copy;
      step.source = found->first;
      for (; i < count && (found = find(i)) && found->first == step.source; ++i) {
        step.from.push_back(found->second);
        position += asset.chunks[i].size;
      }
    } else {
      // The object that holds the byte at `position`: the objects follow each other from 0.
      std::uint64_t object_start = 0;
      for (; step.object < asset.objects.size(); ++step.object) {
        if (object_start + asset.objects[step.object].size > position) break;
        object_start += asset.objects[step.object].size;
      }
      if (step.object == asset.objects.size()) return fail("Отсутствует объект");
      const std::uint64_t object_end = object_start + asset.objects[step.object].size;
      step.start = position - object_start;
      for (; i < count && position < object_end && !find(i); ++i) {
        position += asset.chunks[i].size;
      }
      step.end = position - object_start;
    }
    step.last = i;
    steps.push_back(std::move(step));
  }
  return steps;
}

json::Value Progress::to_json() const {
  json::Value out = json::Value::object();
  out["phase"] = phase;
  out["done"] = done;
  out["total"] = total;
  out["downloaded"] = downloaded;
  out["reused"] = reused;
  return out;
}

Result<void> roll_back(const fs::path& channel, const Feed& feed, const Reporter& report,
                       const std::vector<fs::path>& others, const Space& space, os::LinkWays ways) {
  auto state = State::load(channel);
  if (!state) return std::unexpected(state.error());
  std::error_code ec;
  if (!state->previous || !fs::is_directory(channel / *state->previous, ec)) return fail("Нет предыдущей версии");
  const std::optional<fs::path> target = channel / *state->previous;
  auto mended = [&]() -> Result<Installed> {
    auto text = os::read_file(fs::path(*target) += ".json", kMaxSignedDocument);
    if (!text) return std::unexpected(text.error());
    auto release = Release::read(*text);
    if (!release) return std::unexpected(release.error());
    try {
      Transaction transaction(channel, target, others, feed, *release, report, space, ways, true);
      return transaction.run();
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }();
  if (!mended && mended.error().kind() == Error::Kind::paused) return std::unexpected(mended.error());
  if (!mended) return fail("Предыдущая версия повреждена", mended.error());
  // Made again and switched in already; or every file was in place.
  if (!mended->intact) return {};
  return state->rollback(channel);
}

Result<Installed> install(const fs::path& channel, const std::optional<fs::path>& game, const Feed& feed,
                         const Release& release, const Reporter& report, const std::vector<fs::path>& others,
                         const Space& space, os::LinkWays ways) {
  try {
    Transaction transaction(channel, game, others, feed, release, report, space, ways);
    return transaction.run();
  } catch (const std::exception& e) {
    // Out of memory or threads: nothing else in here throws.
    return fail(e.what());
  }
}

}  // namespace vk
