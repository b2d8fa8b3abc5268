#include "lib/install/resume.h"

#include <span>

#include "os/whole_file.h"

namespace vk::installing {

Result<std::size_t> read_full_at(os::File& file, std::span<std::uint8_t> out, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < out.size()) {
    VK_TRY_ASSIGN(const std::size_t n, file.read_at(out.subspan(got), offset + got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

namespace {

// The chunks of `asset` that `staged` holds from its start on, each reported as in place.
Result<Kept> resume(Job& job, const Asset& asset, os::File& staged) {
  VK_TRY_ASSIGN(const bool shared, staged.shared());
  VK_TRY_ASSIGN(const std::uint64_t length, staged.size());
  // A file shared with an installed build is never written into, so only the whole of it can be
  // kept: its chunks are counted once they all check out.
  Kept kept;
  std::size_t sent = 0;
  std::uint64_t offset = 0;
  ReadAhead ahead(job.pipeline, [&](std::span<std::uint8_t> buffer) -> Result<std::optional<Filled>> {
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
    if (shared) continue;
    job.progress.done += chunk.size;
    VK_TRY(job.report());
  }
  kept.whole = kept.chunks == asset.chunks.size() && length == asset.size;
  if (shared) {
    if (!kept.whole) return Kept{.replace = true};
    job.progress.done += kept.bytes;
    VK_TRY(job.report());
  } else if (!kept.whole) {
    // Staged whole by an earlier attempt and made read-only, then changed: cut back and written.
    VK_TRY(staged.make_writable());
  }
  return kept;
}

}  // namespace

Result<Resumed> kept_prefixes(Job& job, os::Folder& channel) {
  Resumed resumed{std::vector<Kept>(job.release.files.size()), false};
  VK_TRY_ASSIGN(const os::Folder::Kind kind, channel.kind(job.staging_name));
  if (kind == os::Folder::Kind::missing) return resumed;
  auto found = os::read_file(job.channel / "staging.sha256", job.marker.size());
  // Anything but a folder there is damage as well: through a link the staged files would land
  // somewhere else.
  resumed.keep = kind == os::Folder::Kind::folder && found && *found == job.marker;
  if (!resumed.keep) return resumed;
  auto earlier = channel.folder(job.staging_name);
  for (std::size_t i = 0; earlier && i < resumed.kept.size(); ++i) {
    // A file that cannot be opened there keeps nothing; staging makes it afresh.
    auto file = os::open_below(*earlier, job.release.files[i].path);
    if (!file) continue;
    VK_TRY_ASSIGN(resumed.kept[i], resume(job, job.release.files[i], *file));
  }
  return resumed;
}

}  // namespace vk::installing
