#include "lib/install/plans.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "os/path_text.h"

namespace vk {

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

}  // namespace vk

namespace vk::installing {
namespace {

namespace fs = std::filesystem;

// The index of the copy in use: from its release document unless one of its chunks failed to
// check out against it (it is `refused`), else read through; empty without a regular file there
// (a folder where the release has a file means there is no installed copy of that file).
Result<Index> index_in_use(Job& job, const Lenders& lenders, const Asset& asset, bool trusted, bool& listed) {
  if (lenders.in_use && trusted) {
    VK_TRY_ASSIGN(std::optional<Index> borrowed, borrow(job, *lenders.in_use, asset));
    if (borrowed) {
      listed = true;
      return std::move(*borrowed);
    }
  }
  if (!job.game) return Index();
  fs::path path = *job.game / os::to_path(asset.path);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return Index();
  job.progress.phase = "Проверяем файлы";
  return index_file(job, path);
}

// Whether planning `asset` reads the copy in use: it has no release document that lists the file.
bool read_to_plan(const Job& job, const Lenders& lenders, const Asset& asset) {
  return job.game && !(lenders.in_use && lenders.in_use->assets.contains(asset.path));
}

// Puts file `i` next in the staging order and queues its downloads.
void queue(const Job& job, std::size_t i, Plans& plans, FetchAhead& ahead) {
  plans.order.push_back(i);
  // A patch comes in one request of its own, on a download-ahead of the patches.
  if (const auto& patch = plans.files[i].patch) {
    if (!plans.patches) plans.patches = std::make_unique<PatchAhead>(job.feed);
    plans.patches->add(i, *patch->patch);
    return;
  }
  std::vector<Range> ranges;
  for (const Step& step : plans.files[i].steps) {
    if (step.kind == Step::Kind::fetch) ranges.push_back({&job.release.files[i], &step});
  }
  ahead.add(ranges);
}

// The steps of file `i`, unless it is staged whole.
Result<void> plan_one(Job& job, const Lenders& lenders, std::size_t i, const std::vector<Kept>& kept, Plans& plans) {
  const Asset& asset = job.release.files[i];
  if (kept[i].chunks == asset.chunks.size()) return {};
  VK_TRY_ASSIGN(plans.files[i], plan_file(job, lenders, asset, kept[i].chunks, {}));
  plans.files[i].patch = choose_patch(job, lenders, asset, kept[i].chunks, plans.files[i].steps, plans.references);
  return {};
}

// The files first in `listed` (those with most to copy after their last download) keep their
// order but for the one whose first range is the largest, which goes first: the first download
// has a connection already open (the document's) while the others are still being opened, and
// a large range keeps the link busy meanwhile.
void largest_first(const Plans& plans, const std::vector<std::uint64_t>& after_last, std::vector<std::size_t>& listed) {
  if (listed.empty()) return;
  auto first_range = [&](std::size_t i) -> std::uint64_t {
    for (const Step& step : plans.files[i].steps) {
      if (step.kind == Step::Kind::fetch) return step.end - step.start;
    }
    return 0;
  };
  auto tied = std::find_if(listed.begin(), listed.end(),
                           [&](std::size_t i) { return after_last[i] != after_last[listed.front()]; });
  auto largest = std::max_element(listed.begin(), tied,
                                  [&](std::size_t a, std::size_t b) { return first_range(a) < first_range(b); });
  std::rotate(listed.begin(), largest, largest + 1);
}

}  // namespace

Result<Planned> plan_file(Job& job, const Lenders& lenders, const Asset& asset, std::size_t from,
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
  const bool trusted = std::find(refused.begin(), refused.end(), 0) == refused.end();
  VK_TRY_ASSIGN(Index in_use, index_in_use(job, lenders, asset, trusted, planned.listed));
  indexes.push_back(std::move(in_use));
  for (std::size_t l = 0; l < lenders.builds.size(); ++l) {
    if (!lacking()) break;
    if (std::find(refused.begin(), refused.end(), l + 1) != refused.end()) continue;
    VK_TRY_ASSIGN(std::optional<Index> lent, borrow(job, lenders.builds[l], asset));
    if (lent) {
      planned.builds.push_back(l + 1);
      indexes.push_back(std::move(*lent));
    }
  }
  VK_TRY_ASSIGN(planned.steps, plan(asset, from, indexes));
  return planned;
}

// Staging takes the files in the order their downloads are queued; the files planned from
// release documents (at once) go first, those with the most to copy after their last download
// first of all, so that little is left to copy and check once the last byte has arrived. A file
// that must be read to be planned is queued as soon as it is planned.
Result<void> plan_downloads(Job& job, const Lenders& lenders, const Candidates& candidates,
                            const std::vector<Kept>& kept, Plans& plans, FetchAhead& ahead) {
  const auto& files = job.release.files;
  plans.files.assign(files.size(), {});
  std::vector<std::size_t> listed, read;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (candidates.folders[i].empty()) (read_to_plan(job, lenders, files[i]) ? read : listed).push_back(i);
  }
  std::vector<std::uint64_t> after_last(files.size());
  for (std::size_t i : listed) {
    VK_TRY(plan_one(job, lenders, i, kept, plans));
    const auto& steps = plans.files[i].steps;
    auto last = std::find_if(steps.rbegin(), steps.rend(), [](const Step& s) { return s.kind == Step::Kind::fetch; });
    after_last[i] = last == steps.rend() ? files[i].size : files[i].size - last->at - (last->end - last->start);
  }
  std::stable_sort(listed.begin(), listed.end(), [&](std::size_t a, std::size_t b) { return after_last[a] > after_last[b]; });
  largest_first(plans, after_last, listed);
  for (std::size_t i : listed) queue(job, i, plans, ahead);
  for (std::size_t i : read) VK_TRY(plan_and_queue(job, lenders, i, kept, plans, ahead));
  return {};
}

Result<void> plan_and_queue(Job& job, const Lenders& lenders, std::size_t i, const std::vector<Kept>& kept,
                            Plans& plans, FetchAhead& ahead) {
  VK_TRY(plan_one(job, lenders, i, kept, plans));
  queue(job, i, plans, ahead);
  return {};
}

}  // namespace vk::installing
