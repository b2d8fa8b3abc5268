#include "lib/install/room.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "os/crash_point.h"
#include "os/disk.h"
#include "os/whole_file.h"

namespace vk::installing {
namespace {

namespace fs = std::filesystem;

// Bytes as the page writes them: MiB with one decimal, a half rounded up.
std::string mebibytes(std::uint64_t bytes) {
  std::uint64_t tenths = (bytes >> 20) * 10 + (((bytes & ((1u << 20) - 1)) * 10 + (1u << 19)) >> 20);
  return fmt::format("{}.{}", tenths / 10, tenths % 10);
}

// What staging will take of the channel's file system: the data of every file neither kept whole
// nor linked, in whole blocks (less the blocks of a kept prefix), one block for each file and
// folder entry, and the stored release document, the marker and the state file. A file counts as
// linked only where a hard link can be made; a clone is not known to be possible beforehand.
Result<std::uint64_t> space_needed(const Job& job, const std::vector<Kept>& kept, const Lenders& lenders,
                                   const Candidates& candidates) {
  VK_TRY_ASSIGN(const std::uint64_t reported, os::block_size(job.channel));
  const std::uint64_t block = std::max<std::uint64_t>(reported, 1);
  auto blocks = [&](std::uint64_t bytes) { return (bytes + block - 1) / block * block; };
  std::vector<std::optional<bool>> linkable(lenders.builds.size() + 1);
  auto linked = [&](std::size_t i) {
    const std::optional<std::size_t>& source = candidates.unchanged[i];
    if (!source || !hard_link(job, lenders, *source)) return false;
    std::optional<bool>& known = linkable[*source];
    if (!known) {
      auto same = os::same_file_system(lenders.folder(job, *source), job.channel);
      known = same && *same;
    }
    return *known;
  };
  std::uint64_t needed = blocks(job.document_size) + 3 * block;
  std::set<std::string_view> folders{""};
  for (std::size_t i = 0; i < job.release.files.size(); ++i) {
    const Asset& asset = job.release.files[i];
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

}  // namespace

Result<os::Folder> Room::make(Job& job, os::Folder& channel, const Resumed& resumed, Lenders& lenders,
                              Candidates& candidates) {
  VK_TRY_ASSIGN(const os::Folder::Kind kind, channel.kind(job.staging_name));
  if (kind != os::Folder::Kind::missing && !resumed.keep) VK_TRY(channel.remove(job.staging_name));
  auto room = fits(job, resumed.kept, lenders, candidates);
  if (!room && std::any_of(lenders.builds.begin(), lenders.builds.end(), [](const Lender& l) { return l.spare; })) {
    VK_TRY(drop_spares(channel, lenders));
    free_.reset();
    candidates = find_candidates(job, lenders, resumed.kept);
    room = fits(job, resumed.kept, lenders, candidates);
  }
  VK_TRY(room);
  // A build made again for a rollback leaves the marker to the paused install it may name: that
  // install's staging folder is resumed by the next apply only while the marker names it.
  if (!job.mend) VK_TRY(os::save(job.channel / "staging.sha256", job.marker));
  os::crash_point("marked");
  return channel.make_folder(job.staging_name);
}

Result<void> Room::fits(const Job& job, const std::vector<Kept>& kept, const Lenders& lenders,
                        const Candidates& candidates) {
  VK_TRY_ASSIGN(const std::uint64_t needed, space_needed(job, kept, lenders, candidates));
  if (!free_) {
    VK_TRY_ASSIGN(free_, job.space(job.channel));
  }
  if (*free_ < needed) {
    return fail(fmt::format("Недостаточно места на диске: нужно {} МиБ, свободно {} МиБ", mebibytes(needed),
                            mebibytes(*free_)));
  }
  return {};
}

}  // namespace vk::installing
