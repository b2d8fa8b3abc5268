#include "lib/install/lenders.h"

#include <algorithm>
#include <future>
#include <system_error>

#include "lib/chunker.h"
#include "os/file.h"
#include "os/path_text.h"
#include "os/whole_file.h"

namespace vk::installing {

namespace fs = std::filesystem;

std::optional<Lender> documented(const fs::path& build) {
  auto text = os::read_file(fs::path(build) += ".json", kMaxSignedDocument);
  if (!text) return std::nullopt;
  auto release = Release::read(*text);
  if (!release) return std::nullopt;
  Lender lender{build, std::move(*release), {}};
  for (std::size_t i = 0; i < lender.release.files.size(); ++i) lender.assets.emplace(lender.release.files[i].path, i);
  return lender;
}

std::vector<Lender> find_lenders(const Job& job, const State& state) {
  std::vector<fs::path> builds;
  auto lend = [&](const fs::path& build) {
    if (build != job.game && std::find(builds.begin(), builds.end(), build) == builds.end()) builds.push_back(build);
  };
  if (state.previous) lend(job.channel / os::to_path(*state.previous));
  if (job.mend && state.current) lend(job.channel / os::to_path(*state.current));
  for (const auto& other : job.others) {
    // Read without its lock, as the snapshot reads it: another install may be switching it.
    if (auto theirs = State::load(other); theirs && theirs->current) lend(other / os::to_path(*theirs->current));
  }
  // Their documents are read side by side; a build without a readable one lends nothing.
  std::vector<std::future<std::optional<Lender>>> read;
  for (const auto& build : builds) read.push_back(std::async(std::launch::async, [build] { return documented(build); }));
  std::vector<Lender> lenders;
  for (auto& lender : read) {
    if (auto found = lender.get()) lenders.push_back(std::move(*found));
  }
  return lenders;
}

// A change to a file shared so shows through every build that holds it, so builds of another
// channel get a clone or a copy, and the copy beside the launcher is not the install's to share.
bool hard_link(const Job& job, const Lenders& lenders, std::size_t source) {
  return job.ways.hard_link && lenders.folder(job, source).parent_path() == job.channel;
}

// The chunks as the release document lists them (the build was checked against it when it was
// installed; every chunk copied is checked again), or as reading the file finds them when it has
// none. Nothing when the document has no such file or the build has no regular file there.
Result<std::optional<Index>> borrow(Job& job, const Lender& lender, const Asset& asset) {
  auto listed = lender.assets.find(asset.path);
  if (lender.listed && listed == lender.assets.end()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(lender.folder / os::to_path(asset.path), ec)) return std::nullopt;
  if (!lender.listed) {
    job.progress.phase = "Проверяем файлы";
    VK_TRY_ASSIGN(Index read, index_file(job, lender.folder / os::to_path(asset.path)));
    return read;
  }
  Index found;
  std::uint64_t offset = 0;
  for (const Chunk& chunk : lender.release.files[listed->second].chunks) {
    found.insert_or_assign(chunk.hash.str(), offset);
    offset += chunk.size;
  }
  return found;
}

Result<Index> index_file(Job& job, const fs::path& installed) {
  VK_TRY_ASSIGN(os::File file, os::File::open(installed, os::File::Mode::read));
  Chunker chunker(file);
  ReadAhead ahead(job.pipeline, [&](std::span<std::uint8_t> buffer) -> Result<std::optional<Filled>> {
    VK_TRY_ASSIGN(auto piece, chunker.next());
    if (!piece) return std::nullopt;
    std::copy(piece->bytes.begin(), piece->bytes.end(), buffer.begin());
    return Filled{piece->bytes.size(), piece->offset};
  });
  Index found;
  for (;;) {
    VK_TRY_ASSIGN(auto piece, ahead.next());
    if (!piece) break;
    found.insert_or_assign(std::move(piece->hash), piece->offset);
    VK_TRY(job.report());
  }
  return found;
}

}  // namespace vk::installing
