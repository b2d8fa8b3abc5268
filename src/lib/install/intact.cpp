#include "lib/install/intact.h"

#include <system_error>

#include "lib/checked.h"
#include "lib/install/unchanged.h"
#include "os/file.h"
#include "os/path_text.h"

namespace vk::installing {
namespace {

namespace fs = std::filesystem;

// Per asset, the build to be made current again when its file there may have changed since the
// build was checked, else nothing: a file of another size, or one whose bytes were written after
// its release document was stored (just after the check). Giving a file another name (a later
// build sharing it) or mode leaves the time of its bytes as it is, so only a write counts.
Result<std::vector<std::vector<fs::path>>> written_since_checked(const Job& job) {
  std::vector<std::vector<fs::path>> asked(job.release.files.size(), {*job.game});
  VK_TRY_ASSIGN(os::File document, os::File::open(fs::path(*job.game) += ".json", os::File::Mode::read));
  VK_TRY_ASSIGN(const auto checked, document.modified());
  auto root = os::Folder::open(*job.game);
  if (!root) return asked;
  for (std::size_t i = 0; i < job.release.files.size(); ++i) {
    auto file = os::open_below(*root, job.release.files[i].path);
    if (!file) continue;
    auto size = file->size();
    auto written = file->modified();
    if (size && written && *size == job.release.files[i].size && *written < checked) asked[i].clear();
  }
  return asked;
}

// A repair read every file of the build in use and found each the release's: its record is made
// anew from what the system said of each before it was read, as "verify" makes it. A record
// that cannot be stored leaves the files to be read again, as without one.
void renew_record(const Job& job, const std::vector<std::optional<os::Identity>>& seen) {
  CheckedRecord record;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i]) record.add(job.release.files[i], *seen[i]);
  }
  if (!record.save(*job.game)) {
    std::error_code ec;
    fs::remove(CheckedRecord::beside(*job.game), ec);
  }
}

}  // namespace

Result<Intact> check_intact(Job& job, const State& state, const Lenders& lenders) {
  std::vector<std::vector<fs::path>> asked;
  if (job.mend) {
    VK_TRY_ASSIGN(asked, written_since_checked(job));
  } else if (job.repair && job.game && *job.game == job.channel / os::to_path(*state.current) && lenders.in_use &&
             lenders.in_use->release == job.release) {
    asked.assign(job.release.files.size(), {*job.game});
  } else {
    return Intact{};
  }
  job.progress.phase = "Проверяем файлы";
  VK_TRY(job.report());
  std::vector<std::optional<os::Identity>> seen;
  VK_TRY_ASSIGN(const auto found,
                find_unchanged(job.release, asked, job.pipeline.workers(), [&] { return job.report(); }, &seen));
  Intact intact{true, std::vector<std::optional<bool>>(job.release.files.size())};
  for (std::size_t i = 0; i < found.size(); ++i) {
    intact.files[i] = asked[i].empty() || found[i].has_value();
    intact.whole = intact.whole && *intact.files[i];
  }
  if (intact.whole && job.repair) renew_record(job, seen);
  if (intact.whole) {
    job.progress.done = job.progress.total;
    VK_TRY(job.report());
  }
  return intact;
}

}  // namespace vk::installing
