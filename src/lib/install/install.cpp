// The install as its list of phases, and the rollback that makes the previous build current again.
#include "lib/install.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <future>
#include <thread>
#include <tuple>

#include "base/digest.h"
#include "base/version.h"
#include "lib/install/candidates.h"
#include "lib/install/check_behind.h"
#include "lib/install/fetch_ahead.h"
#include "lib/install/finish.h"
#include "lib/install/intact.h"
#include "lib/install/job.h"
#include "lib/install/lenders.h"
#include "lib/install/plans.h"
#include "lib/install/resume.h"
#include "lib/install/room.h"
#include "lib/install/stage.h"
#include "lib/platform.h"
#include "lib/state.h"
#include "os/lock.h"
#include "os/path_text.h"
#include "os/whole_file.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using namespace installing;

Result<void> refuse_downgrade(const Job& job, const State& state) {
  VK_TRY(job.release.validate(job.release.platform, job.release.channel));
  if (!state.newest || job.mend) return {};
  VK_TRY_ASSIGN(const auto wanted, number(job.release.version));
  VK_TRY_ASSIGN(const auto newest, number(*state.newest));
  if (wanted < newest) {
    return fail(fmt::format("Устаревший выпуск: на сервере {}, установлена {}", job.release.version, *state.newest));
  }
  return {};
}

// The digest and size of the release document as it is stored, hashed as it is written, without
// holding the text.
std::pair<std::string, std::uint64_t> marker_of(const Release& release) {
  Sha256 sha;
  std::uint64_t size = 0;
  release.write([&](std::string_view piece) {
    sha.update(piece);
    size += piece.size();
  });
  return std::pair{sha.finish(), size};
}

// The channel's lock, but for a rollback, whose caller holds it.
Result<std::optional<os::LockFile>> lock_unless_held(const Job& job) {
  if (job.mend) return std::nullopt;
  VK_TRY_ASSIGN(os::LockFile taken, os::lock(job.channel));
  return std::optional<os::LockFile>(std::move(taken));
}

// What the phases start from, once the lock is held and the state read: whether this is a
// repair, the lenders, the marker, the executable, and the first progress record.
Result<Lenders> start(Job& job, const State& state) {
  // The digest of the release document and the stored document of the copy in use are made on
  // threads of their own meanwhile: the downloads wait for both.
  auto marked = std::async(std::launch::async, [&job] { return marker_of(job.release); });
  auto listed = std::async(std::launch::async, [&job] { return job.game ? documented(*job.game) : std::nullopt; });
  VK_TRY(refuse_downgrade(job, state));
  job.repair = !job.mend && state.current && version_of(*state.current) == job.release.version;
  Lenders lenders{std::nullopt, find_lenders(job, state)};
  std::tie(job.marker, job.document_size) = marked.get();
  lenders.in_use = listed.get();
  // Validation made sure the platform has an executable.
  if (auto path = binary(job.release.platform)) job.executable = *path;
  std::uint64_t total = 0;
  for (const auto& asset : job.release.files) total += asset.size;
  job.progress = {"Подготовка", 0, total, 0, 0};
  job.wasted_before = job.feed.wasted();
  VK_TRY(job.report());
  return lenders;
}

// How many files of the release the build in use did not hold exactly (for a repair, the files
// it mended): a file that checked out the same as the build in use's (source 0) was not mended.
std::size_t not_held_in_use(const Candidates& candidates) {
  auto written = std::count_if(candidates.unchanged.begin(), candidates.unchanged.end(),
                               [](const std::optional<std::size_t>& source) { return source != std::size_t{0}; });
  return static_cast<std::size_t>(written);
}

// The phases in order. What stopped installs left goes at once when the build in use is found
// whole (a repair with nothing to mend).
Result<Installed> run(Job& job) {
  VK_TRY_ASSIGN(const std::optional<os::LockFile> held, lock_unless_held(job));
  VK_TRY_ASSIGN(const State state, State::load(job.channel));
  VK_TRY_ASSIGN(Lenders lenders, start(job, state));
  VK_TRY_ASSIGN(os::Folder channel, os::Folder::open(job.channel));
  VK_TRY_ASSIGN(const Resumed resumed, kept_prefixes(job, channel));
  VK_TRY_ASSIGN(const Intact intact, check_intact(job, state, lenders));
  VK_TRY(reclaim(job, channel, state, lenders));
  if (intact.whole) {
    VK_TRY(drop_spares(channel, lenders));
    return Installed{job.progress, true};
  }
  Candidates candidates = find_candidates(job, lenders, resumed.kept);
  Room room;
  VK_TRY_ASSIGN(const os::Folder staging, room.make(job, channel, resumed, lenders, candidates));
  // Made before the download-ahead, so that on a failure the requests in flight end first: they
  // read the plans' steps and write what the checker reads.
  Plans plans;
  CheckBehind behind(staging, job.release, std::clamp(std::thread::hardware_concurrency() / 3, 1u, 4u));
  // The link is the slowest part: the downloads start before the unchanged files are checked.
  FetchAhead ahead(job.feed);
  VK_TRY(plan_downloads(job, lenders, candidates, resumed.kept, plans, ahead));
  VK_TRY_ASSIGN(const bool moved, confirm_unchanged(job, intact, candidates));
  if (moved) VK_TRY(room.fits(job, resumed.kept, lenders, candidates));
  VK_TRY(stage_all(job, lenders, candidates, resumed.kept, plans, staging, behind, ahead));
  VK_TRY_ASSIGN(const Checked checked, final_check(job, staging, behind));
  VK_TRY_ASSIGN(const Progress last, switch_in(job, channel, state, lenders, checked));
  return Installed{last, false, not_held_in_use(candidates)};
}

}  // namespace

json::Value Progress::to_json() const {
  json::Value out = json::Value::object();
  out["phase"] = phase;
  out["done"] = done;
  out["total"] = total;
  out["downloaded"] = downloaded;
  out["reused"] = reused;
  if (verified) out["verified"] = *verified;
  return out;
}

Result<void> roll_back(const fs::path& channel, const Feed& feed, const Reporter& report,
                       const std::vector<fs::path>& others, const Space& space, os::LinkWays ways) {
  VK_TRY_ASSIGN(State state, State::load(channel));
  std::error_code ec;
  if (!state.previous || !fs::is_directory(channel / os::to_path(*state.previous), ec)) return fail("Нет предыдущей версии");
  const std::optional<fs::path> target = channel / os::to_path(*state.previous);
  auto mended = [&]() -> Result<Installed> {
    VK_TRY_ASSIGN(const std::string text, os::read_file(fs::path(*target) += ".json", kMaxSignedDocument));
    VK_TRY_ASSIGN(const Release release, Release::read(text));
    try {
      Job job(channel, target, others, feed, release, report, space, ways, true);
      return run(job);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }();
  if (!mended && mended.error().kind() == Error::Kind::paused) return std::unexpected(mended.error());
  if (!mended) return fail("Предыдущая версия повреждена", mended.error());
  // Made again and switched in already; or every file was in place.
  if (!mended->intact) return {};
  return state.rollback(channel);
}

Result<Installed> install(const fs::path& channel, const std::optional<fs::path>& game, const Feed& feed,
                         const Release& release, const Reporter& report, const std::vector<fs::path>& others,
                         const Space& space, os::LinkWays ways) {
  try {
    Job job(channel, game, others, feed, release, report, space, ways, false);
    return run(job);
  } catch (const std::exception& e) {
    // Out of memory or threads: nothing else in here throws.
    return fail(e.what());
  }
}

}  // namespace vk
