#include "lib/install.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/digest.h"
#include "base/version.h"
#include "lib/chunker.h"
#include "lib/platform.h"
#include "lib/read_ahead.h"
#include "lib/state.h"
#include "lib/verify.h"
#include "os/file.h"
#include "os/files.h"
#include "os/folder.h"
#include "os/lock.h"
#include "os/random.h"
#include "os/system_error.h"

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

class Transaction {
 public:
  Transaction(const fs::path& channel, const std::optional<fs::path>& game, const Feed& feed, const Release& release,
              const Reporter& report, const Space& space)
      : channel_(channel), game_(game), feed_(feed), release_(release), report_(report), space_(space),
        pipeline_(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 6)) {}

  Result<Progress> run();

 private:
  Result<void> report() { return report_(progress_); }
  // The verified chunk prefix of a staged file: how many chunks, and their bytes.
  struct Kept {
    std::size_t chunks = 0;
    std::uint64_t bytes = 0;
  };
  Result<void> stage(const Asset& asset, Kept kept, const os::Folder& staging);
  Result<Kept> resume(const Asset& asset, os::File& staged);
  Result<std::unordered_map<std::string, std::uint64_t>> index(const fs::path& installed);
  Result<void> copy(const Asset& asset, const Step& step, os::File& installed, os::File& staged);
  Result<void> download(const Asset& asset, const Step& step, os::File& staged);
  Result<void> write(os::File& staged, std::span<const std::uint8_t> bytes);

  const fs::path& channel_;
  const std::optional<fs::path>& game_;
  const Feed& feed_;
  const Release& release_;
  const Reporter& report_;
  const Space& space_;
  Progress progress_;
  Pipeline pipeline_;
  // The end of what was written to the current staged file, and how far it was handed on to
  // the device.
  std::uint64_t end_ = 0;
  std::uint64_t synced_ = 0;
  std::string executable_;  // the game's executable in the release, relative
};

Result<Progress> Transaction::run() {
  auto held = os::lock(channel_);
  if (!held) return std::unexpected(held.error());
  auto state = State::load(channel_);
  if (!state) return std::unexpected(state.error());
  VK_TRY(release_.validate(release_.platform, release_.channel));
  if (state->newest) {
    auto wanted = number(release_.version);
    if (!wanted) return std::unexpected(wanted.error());
    auto newest = number(*state->newest);
    if (!newest) return std::unexpected(newest.error());
    if (*wanted < *newest) return fail("Устаревший выпуск");
  }
  const std::string staging_name = "." + release_.version + ".partial";
  const fs::path staging = channel_ / staging_name;
  // Validation made sure the platform has an executable.
  if (auto path = binary(release_.platform)) executable_ = *path;

  std::uint64_t total = 0;
  for (const auto& asset : release_.files) total += asset.size;
  progress_ = {"Подготовка", 0, total, 0, 0};
  VK_TRY(report());

  const std::string document = release_.write();
  const std::string marker_text = digest(document);
  const fs::path marker = channel_ / "staging.sha256";
  auto channel = os::Folder::open(channel_);
  if (!channel) return std::unexpected(channel.error());
  auto kind = channel->kind(staging_name);
  if (!kind) return std::unexpected(kind.error());
  bool keep = false;
  if (*kind != os::Folder::Kind::missing) {
    auto found = os::read_file(marker, marker_text.size());
    // Anything but a folder there is damage as well: through a link the staged files would land
    // somewhere else.
    keep = *kind == os::Folder::Kind::folder && found && *found == marker_text;
  }
  // What an earlier attempt at this release staged and verified stays; everything else is still
  // to be written, and must fit on the disk before anything is changed.
  std::vector<Kept> kept(release_.files.size());
  if (keep) {
    auto earlier = channel->folder(staging_name);
    for (std::size_t i = 0; earlier && i < kept.size(); ++i) {
      // A file that cannot be opened there keeps nothing; staging makes it afresh.
      auto file = os::open_below(*earlier, release_.files[i].path);
      if (!file) continue;
      auto found = resume(release_.files[i], *file);
      if (!found) return std::unexpected(found.error());
      kept[i] = *found;
    }
  }
  std::uint64_t needed = total + document.size();
  for (const Kept& k : kept) needed -= k.bytes;
  auto available = space_(channel_);
  if (!available) return std::unexpected(available.error());
  if (*available < needed) {
    return fail(fmt::format("Недостаточно места на диске: нужно {} МиБ, свободно {} МиБ", mebibytes(needed),
                            mebibytes(*available)));
  }
  if (*kind != os::Folder::Kind::missing && !keep) VK_TRY(channel->remove(staging_name));
  VK_TRY(os::save(marker, marker_text));
  auto staged = channel->make_folder(staging_name);
  if (!staged) return std::unexpected(staged.error());

  std::set<fs::path> folders{staging};
  for (std::size_t i = 0; i < release_.files.size(); ++i) {
    const Asset& asset = release_.files[i];
    fs::path target = staging / asset.path;
    for (fs::path folder = target.parent_path(); folder != staging; folder = folder.parent_path()) {
      folders.insert(folder);
    }
    VK_TRY(stage(asset, kept[i], *staged));
  }

  progress_.phase = "Проверяем установку";
  VK_TRY(report());
  VK_TRY(verify(staging, release_, pipeline_.workers()));
  VK_TRY(report());

  // The staged files were flushed one by one; their folder entries must reach the device too
  // before the build is switched in, or a power cut could leave the state naming a build with
  // missing files.
  for (const auto& folder : folders) VK_TRY(os::sync_folder(folder));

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
  {
    std::error_code ec;
    fs::rename(staging, channel_ / name, ec);
    if (ec) return std::unexpected(os::system_error("rename " + staging.string() + " to", channel_ / name, ec));
  }

  State next = *state;
  std::optional<std::string> old = next.previous;
  next.previous = next.current;
  next.current = name;
  next.newest = release_.version;
  VK_TRY(os::save(channel_ / (name + ".json"), document));
  VK_TRY(next.commit(channel_));

  if (old && old != next.previous && *old != name) {
    std::error_code ec;
    fs::remove_all(channel_ / *old, ec);
    fs::remove(channel_ / (*old + ".json"), ec);
  }
  return progress_;
}

Result<void> Transaction::write(os::File& staged, std::span<const std::uint8_t> bytes) {
  VK_TRY(staged.write_all(bytes));
  end_ += bytes.size();
  // Let the device take the file's data while the rest is still arriving, so that the flush
  // at the end of the file waits only for the last part.
  if (end_ - synced_ >= kSyncStep) {
    (void)staged.start_sync(synced_, end_ - synced_);
    synced_ = end_;
  }
  return {};
}

Result<void> Transaction::stage(const Asset& asset, Kept kept, const os::Folder& staging) {
  // The staging folder was kept from an earlier attempt and may have been changed since: a link
  // in it is never written through but removed, like any entry of the wrong kind, and staged
  // afresh.
  auto staged = os::make_below(staging, asset.path);
  if (!staged) return std::unexpected(staged.error());
  // The release carries no file modes; the game's own executable must be runnable.
  if (asset.path == executable_) VK_TRY(staged->make_executable());

  VK_TRY(staged->truncate(kept.bytes));
  VK_TRY(staged->seek(kept.bytes));
  end_ = synced_ = kept.bytes;

  if (kept.chunks < asset.chunks.size()) {
    std::unordered_map<std::string, std::uint64_t> found;
    std::optional<os::File> installed;
    if (game_) {
      // Only a regular file is a source: a folder in the installed copy where the release has
      // a file means there is no installed copy of that file.
      fs::path path = *game_ / asset.path;
      std::error_code ec;
      if (fs::is_regular_file(path, ec)) {
        if (auto opened = os::File::open(path, os::File::Mode::read)) installed = std::move(*opened);
      }
      if (installed) {
        progress_.phase = "Проверяем файлы";
        auto built = index(path);
        if (!built) return std::unexpected(built.error());
        found = std::move(*built);
      }
    }
    auto steps = plan(asset, kept.chunks, found);
    if (!steps) return std::unexpected(steps.error());
    for (const Step& step : *steps) {
      VK_TRY(step.kind == Step::Kind::copy ? copy(asset, step, *installed, *staged) : download(asset, step, *staged));
    }
  }
  VK_TRY(staged->sync());
  return staged->close();
}

Result<Transaction::Kept> Transaction::resume(const Asset& asset, os::File& staged) {
  Kept kept;
  if (asset.chunks.empty()) return kept;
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
    progress_.done += chunk.size;
    VK_TRY(report());
    kept.bytes += chunk.size;
  }
  return kept;
}

// The chunks of the installed copy of one file: digest to offset, the later offset winning.
Result<std::unordered_map<std::string, std::uint64_t>> Transaction::index(const fs::path& installed) {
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
  std::unordered_map<std::string, std::uint64_t> found;
  for (;;) {
    auto piece = ahead.next();
    if (!piece) return std::unexpected(piece.error());
    if (!*piece) break;
    found.insert_or_assign(std::move((*piece)->hash), (*piece)->offset);
    VK_TRY(report());
  }
  return found;
}

Result<void> Transaction::copy(const Asset& asset, const Step& step, os::File& installed, os::File& staged) {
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
    if (!piece) return std::unexpected(piece.error());
    if (!*piece || (*piece)->hash != chunk.hash || (*piece)->bytes.size() != chunk.size) {
      return fail("Исходный файл изменился");
    }
    VK_TRY(write(staged, (*piece)->bytes));
    progress_.reused += chunk.size;
    progress_.done += chunk.size;
    progress_.phase = "Собираем игру";
    VK_TRY(report());
  }
  return {};
}

Result<void> Transaction::download(const Asset& asset, const Step& step, os::File& staged) {
  progress_.phase = "Загружаем";
  VK_TRY(report());
  auto response = feed_.fetch(asset.objects[step.object], step.start, step.end);
  if (!response) return std::unexpected(response.error());

  std::size_t sent = step.first;
  std::uint64_t offset = step.at;
  Reader& body = **response;
  ReadAhead ahead(pipeline_, [&](std::span<std::uint8_t> buffer) -> Result<std::optional<Filled>> {
    if (sent == step.last) return std::nullopt;
    std::size_t size = asset.chunks[sent++].size;
    VK_TRY(read_exact(body, buffer.first(size)));
    Filled filled{size, offset};
    offset += size;
    return filled;
  });
  auto written = [&]() -> Result<void> {
    for (std::size_t i = step.first; i < step.last; ++i) {
      const Chunk& chunk = asset.chunks[i];
      auto piece = ahead.next();
      if (!piece) return std::unexpected(piece.error());
      if (!*piece || (*piece)->hash != chunk.hash) return fail("Повреждён блок загрузки");
      VK_TRY(write(staged, (*piece)->bytes));
      progress_.downloaded += chunk.size;
      progress_.done += chunk.size;
      VK_TRY(report());
    }
    return {};
  }();
  // A stop (a pause, a bad chunk, a full disk) must not wait for the piece still on its way:
  // on a slow or stalled link that would hold the stop for as long as the stall limit.
  if (!written) body.cancel();
  return written;
}

}  // namespace

Result<std::vector<Step>> plan(const Asset& asset, std::size_t kept,
                               const std::unordered_map<std::string, std::uint64_t>& installed) {
  const std::size_t count = asset.chunks.size();
  std::uint64_t position = 0;
  for (std::size_t i = 0; i < kept; ++i) position += asset.chunks[i].size;
  std::vector<Step> steps;
  for (std::size_t i = kept; i < count;) {
    Step step;
    step.first = i;
    step.at = position;
    if (auto found = installed.find(asset.chunks[i].hash); found != installed.end()) {
      step.kind = Step::Kind::copy;
      for (; i < count && (found = installed.find(asset.chunks[i].hash)) != installed.end(); ++i) {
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
      for (; i < count && position < object_end && !installed.contains(asset.chunks[i].hash); ++i) {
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

Result<Progress> install(const fs::path& channel, const std::optional<fs::path>& game, const Feed& feed,
                         const Release& release, const Reporter& report, const Space& space) {
  try {
    Transaction transaction(channel, game, feed, release, report, space);
    return transaction.run();
  } catch (const std::exception& e) {
    // Out of memory or threads: nothing else in here throws.
    return fail(e.what());
  }
}

}  // namespace vk
