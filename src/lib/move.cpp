#include "lib/move.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "lib/channel.h"
#include "lib/games_folder.h"
#include "lib/platform.h"
#include "lib/release.h"
#include "lib/state.h"
#include "lib/verify.h"
#include "os/crash_point.h"
#include "os/file.h"
#include "os/folder.h"
#include "os/lock.h"
#include "os/path_text.h"
#include "os/system_error.h"
#include "os/walk.h"
#include "os/whole_file.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChannels[] = {"stable", "beta"};
constexpr std::size_t kCopyBuffer = 1 << 20;

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Whether `inner` is `outer` or lies below it, links on the way resolved.
bool inside(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(inner, ec);
  if (ec) a = inner.lexically_normal();
  fs::path b = fs::weakly_canonical(outer, ec);
  if (ec) b = outer.lexically_normal();
  fs::path relative = a.lexically_relative(b);
  return !relative.empty() && *relative.begin() != "..";
}

// The name a build has in the new channel folder until it is whole there.
std::string moving_name(std::string_view build) { return fmt::format(".{}.moving", build); }

// One build the state names, with its stored release document.
struct Build {
  std::string name;
  std::string document;
  Release release;
};

struct Channel {
  std::string name;
  State state;
  std::vector<Build> builds;
  std::string marker;   // of a stopped install, empty without one
  std::string staging;  // its staging folder's name, empty without one
};

Result<Channel> read_channel(const fs::path& dir, std::string_view name) {
  Channel channel{std::string(name), {}, {}, {}, {}};
  VK_TRY_ASSIGN(channel.state, State::load(dir));
  for (const auto& build : {channel.state.current, channel.state.previous}) {
    if (!build || !present(dir / os::to_path(*build))) continue;
    VK_TRY_ASSIGN(auto text, os::read_file(dir / os::to_path(*build + ".json"), kMaxSignedDocument));
    VK_TRY_ASSIGN(auto release, Release::read(text));
    channel.builds.push_back(Build{*build, std::move(text), std::move(release)});
  }
  if (auto marker = os::read_file(dir / "staging.sha256", 64)) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string entry = os::path_text(it->path().filename());
      if (entry.starts_with('.') && entry.ends_with(".partial") && it->is_directory(ec)) {
        channel.marker = *marker;
        channel.staging = entry;
      }
    }
  }
  return channel;
}

// Moves what a move set out to, one file after the other, with its progress.
class Mover {
 public:
  Mover(const Reporter& report, std::string executable)
      : report_(report), executable_(std::move(executable)) {}

  void count(const Channel& channel) {
    for (const Build& build : channel.builds) {
      for (const Asset& asset : build.release.files) progress_.total += asset.size;
    }
  }

  Result<void> start() { return report_(progress_); }

  // The channel folder `from` becomes whole in `to`, the state file last.
  Result<void> channel(const fs::path& from, const fs::path& to, const Channel& channel) {
    VK_TRY_ASSIGN(os::Folder target, os::Folder::open(to));
    std::vector<const Build*> placed;
    for (const Build& build : channel.builds) {
      VK_TRY(place(from, to, target, build, placed));
      placed.push_back(&build);
    }
    if (!channel.staging.empty()) VK_TRY(staging(from, to, target, channel));
    // A channel that never held a build (a lock taken once) has no state to carry.
    if (channel.state != State{}) VK_TRY(channel.state.commit(to));
    os::crash_point("move_state");
    return {};
  }

 private:
  Result<void> advance(std::uint64_t bytes) {
    progress_.done += bytes;
    progress_.reused += bytes;
    return report_(progress_);
  }

  // A build whose document stands beside it in `to` was placed whole by an earlier attempt.
  Result<void> place(const fs::path& from, const fs::path& to, const os::Folder& target, const Build& build,
                     const std::vector<const Build*>& placed) {
    if (present(to / os::to_path(build.name)) &&
        os::read_file(to / os::to_path(build.name + ".json"), kMaxSignedDocument) == build.document) {
      std::uint64_t bytes = 0;
      for (const Asset& asset : build.release.files) bytes += asset.size;
      return advance(bytes);
    }
    const std::string temporary = moving_name(build.name);
    VK_TRY(target.remove(temporary));
    VK_TRY_ASSIGN(os::Folder staged, target.make_folder(temporary));
    VK_TRY_ASSIGN(os::Folder source, os::Folder::open(from / os::to_path(build.name)));
    bool copied = false;
    for (const Asset& asset : build.release.files) {
      const bool program = asset.path == executable_;
      const unsigned mode = program ? 0555 : 0444;
      os::Linked linked = os::Linked::none;
      // A file that a build placed before holds too gets the name it has there, as the builds
      // of one channel share their unchanged files.
      for (const Build* earlier : placed) {
        auto same = std::find_if(
            earlier->release.files.begin(), earlier->release.files.end(),
            [&](const Asset& other) { return other.path == asset.path && other.hash == asset.hash; });
        if (same == earlier->release.files.end()) continue;
        if (auto there = os::Folder::open(to / os::to_path(earlier->name))) {
          linked = os::link_below(*there, staged, asset.path, mode, {.clone = false, .hard_link = true});
        }
        if (linked != os::Linked::none) break;
      }
      if (linked == os::Linked::none) linked = os::link_below(source, staged, asset.path, mode, {});
      if (linked == os::Linked::none) VK_TRY(copy(source, staged, asset.path, program));
      copied = copied || linked != os::Linked::hard_link;
      VK_TRY(advance(asset.size));
    }
    // A hard link is the file itself; a clone or a copy is checked before anything names it.
    if (copied) VK_TRY(verify(to / os::to_path(temporary), build.release));
    os::crash_point("move_copied");
    VK_TRY(target.remove(build.name));
    std::error_code ec;
    fs::rename(to / os::to_path(temporary), to / os::to_path(build.name), ec);
    if (ec) return std::unexpected(os::system_error("rename", to / os::to_path(temporary), ec));
    VK_TRY(os::save(to / os::to_path(build.name + ".json"), build.document));
    os::crash_point("move_build");
    return {};
  }

  // The staging folder of a stopped install, as it is: the next install checks every chunk of it.
  Result<void> staging(const fs::path& from, const fs::path& to, const os::Folder& target,
                       const Channel& channel) {
    VK_TRY(target.remove("staging.sha256"));
    VK_TRY(target.remove(channel.staging));
    VK_TRY_ASSIGN(os::Folder staged, target.make_folder(channel.staging));
    const fs::path stopped = from / os::to_path(channel.staging);
    VK_TRY_ASSIGN(os::Folder source, os::Folder::open(stopped));
    auto walked = os::walk(stopped, [&](const os::WalkEntry& entry) -> Result<void> {
      if (entry.kind != os::WalkEntry::Kind::file) return {};
      std::error_code ec;
      const bool writable =
          (fs::status(entry.path, ec).permissions() & fs::perms::owner_write) != fs::perms::none;
      const bool program = entry.relative == executable_;
      const unsigned mode = writable ? 0644 : program ? 0555 : 0444;
      if (os::link_below(source, staged, entry.relative, mode, {}) == os::Linked::none) {
        VK_TRY(copy(source, staged, entry.relative, program, writable));
      }
      return {};
    });
    if (!walked) return walked;
    return os::save(to / "staging.sha256", channel.marker);
  }

  static Result<void> copy(const os::Folder& from, const os::Folder& to, const std::string& relative,
                           bool program, bool writable = false) {
    VK_TRY_ASSIGN(os::File in, os::open_below(from, relative));
    VK_TRY_ASSIGN(os::File out, os::make_below(to, relative));
    VK_TRY(out.make_writable());
    VK_TRY(out.truncate(0));
    std::vector<std::uint8_t> buffer(kCopyBuffer);
    for (;;) {
      VK_TRY_ASSIGN(std::size_t got, in.read(buffer));
      if (got == 0) break;
      VK_TRY(out.write_all(std::span<const std::uint8_t>(buffer.data(), got)));
    }
    VK_TRY(out.sync());
    if (!writable) VK_TRY(out.make_read_only(program));
    return out.close();
  }

  const Reporter& report_;
  std::string executable_;
  Progress progress_{"Переносим игру", 0, 0, 0, 0};
};

// The locks of the channel folders of `games` that are there (all of them, made where missing,
// when `make`).
Result<std::vector<os::LockFile>> lock_channels(const fs::path& games, bool make) {
  std::vector<os::LockFile> held;
  for (std::string_view name : kChannels) {
    if (!make && !present(games / os::to_path(name))) continue;
    VK_TRY_ASSIGN(auto lock, os::lock(games / os::to_path(name)));
    held.push_back(std::move(lock));
  }
  return held;
}

// Removes from `games` what the launcher keeps of every channel. The caller holds the channels'
// locks.
Result<void> remove_channels(const fs::path& games) {
  for (std::string_view name : kChannels) {
    const fs::path dir = games / os::to_path(name);
    if (!present(dir)) continue;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string entry = os::path_text(it->path().filename());
      if (entry.starts_with('.') && entry.ends_with(".moving")) fs::remove_all(it->path(), ec);
    }
    VK_TRY(remove_channel(dir));
    os::crash_point("move_removing");
  }
  return {};
}

// Then, with the locks released (a locked file cannot be removed everywhere), the lock files and
// the folders that are left empty; anything else there stays, and so do they.
void tidy_channels(const fs::path& games) {
  std::error_code ec;
  for (std::string_view name : kChannels) {
    if (!fs::is_directory(fs::symlink_status(games / os::to_path(name), ec))) continue;
    if (fs::is_regular_file(fs::symlink_status(games / os::to_path(name) / "update.lock", ec)) &&
        std::distance(fs::directory_iterator(games / os::to_path(name), ec), fs::directory_iterator()) == 1) {
      fs::remove(games / os::to_path(name) / "update.lock", ec);
    }
    fs::remove(games / os::to_path(name), ec);
  }
  fs::remove(games, ec);
}

Result<void> refuse_target(const fs::path& from, const fs::path& to, bool resuming) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(to, ec)))
    return fail(fmt::format("Папка игры не может быть ссылкой: {}", os::path_text(to)));
  if (inside(to, from)) return fail("Новая папка находится внутри текущей папки игры");
  for (std::string_view name : kChannels) {
    if (inside(from, to / os::to_path(name))) return fail("Текущая папка игры находится внутри новой");
    VK_TRY_ASSIGN(auto there, State::load(to / os::to_path(name)));
    if (!resuming && there.current) {
      return fail(fmt::format("В папке уже есть игра: {}", os::path_text(to / os::to_path(name))));
    }
  }
  fs::create_directories(to, ec);
  auto probe = os::save(to / ".voskelin-write-test", "");
  if (ec || !probe) {
    return fail(fmt::format("Нет доступа к папке {}", os::path_text(to)),
                ec ? os::system_error("create", to, ec) : probe.error());
  }
  fs::remove(to / ".voskelin-write-test", ec);
  return {};
}

// Bytes as the page writes them: MiB with one decimal, a half rounded up.
std::string mebibytes(std::uint64_t bytes) {
  std::uint64_t tenths = (bytes >> 20) * 10 + (((bytes & ((1u << 20) - 1)) * 10 + (1u << 19)) >> 20);
  return fmt::format("{}.{}", tenths / 10, tenths % 10);
}

// The bytes of the builds of `channels` that an earlier attempt placed whole in `to`, which this
// one keeps: each file once, as the builds of a channel share their unchanged files there.
std::uint64_t placed_bytes(const fs::path& to, const std::vector<Channel>& channels) {
  std::uint64_t bytes = 0;
  for (const Channel& channel : channels) {
    const fs::path dir = to / os::to_path(channel.name);
    std::set<std::pair<std::string, std::string>> seen;
    for (const Build& build : channel.builds) {
      if (!present(dir / os::to_path(build.name)) ||
          os::read_file(dir / os::to_path(build.name + ".json"), kMaxSignedDocument) != build.document) {
        continue;
      }
      for (const Asset& asset : build.release.files) {
        if (seen.emplace(asset.path, asset.hash.str()).second) bytes += asset.size;
      }
    }
  }
  return bytes;
}

// What the copies take on the target: nothing where the files get a second name there, and
// nothing for what a move cut off there placed already.
Result<void> check_space(const fs::path& from, const fs::path& to, const Space& space,
                         const std::vector<Channel>& channels) {
  if (!present(from)) return {};
  auto same = os::same_file_system(from, to);
  if (same && *same) return {};
  std::uint64_t needed = 0;
  for (std::string_view name : kChannels) {
    if (!present(from / os::to_path(name))) continue;
    VK_TRY_ASSIGN(auto bytes, channel_size(from / os::to_path(name)));
    needed += bytes;
  }
  needed -= std::min(needed, placed_bytes(to, channels));
  VK_TRY_ASSIGN(auto free, space(to));
  if (free < needed) {
    return fail(fmt::format("Недостаточно места на диске: нужно {} МиБ, свободно {} МиБ", mebibytes(needed),
                            mebibytes(free)));
  }
  return {};
}

// What a move to another place left in `to`: its copies go, under the locks there.
Result<void> abandon(const fs::path& data, const Move& left) {
  {
    VK_TRY_ASSIGN(auto held, lock_channels(left.to, false));
    VK_TRY(remove_channels(left.to));
  }
  tidy_channels(left.to);
  return record_move(data, std::nullopt);
}

}  // namespace

Result<void> finish_move(const fs::path& data) {
  VK_TRY_ASSIGN(auto left, pending_move(data));
  if (!left) return {};
  VK_TRY_ASSIGN(auto games, games_folder(data));
  if (games != left->to) return {};
  {
    VK_TRY_ASSIGN(auto held, lock_channels(left->from, present(left->from)));
    VK_TRY(remove_channels(left->from));
  }
  tidy_channels(left->from);
  return record_move(data, std::nullopt);
}

Result<void> move_games(const fs::path& data, const fs::path& target, const Reporter& report,
                        const Space& space) {
  const fs::path to = target.lexically_normal();
  if (!to.is_absolute()) return fail(fmt::format("Нужен полный путь к папке: {}", os::path_text(target)));
  VK_TRY(finish_move(data));
  VK_TRY_ASSIGN(auto left, pending_move(data));
  if (left && left->to != to) {
    VK_TRY(abandon(data, *left));
    left.reset();
  }
  VK_TRY_ASSIGN(const fs::path from, games_folder(data));
  if (from == to) return {};

  VK_TRY(refuse_target(from, to, left.has_value()));
  // Every channel's lock, also of one that is not there yet: an install of it that began from
  // the old setting would otherwise make its build there while the old entries are removed.
  VK_TRY_ASSIGN(auto old_locks, lock_channels(from, present(from)));
  std::vector<Channel> channels;
  for (std::string_view name : kChannels) {
    if (!present(from / os::to_path(name))) continue;
    VK_TRY_ASSIGN(auto channel, read_channel(from / os::to_path(name), name));
    channels.push_back(std::move(channel));
  }
  VK_TRY(check_space(from, to, space, channels));
  VK_TRY_ASSIGN(auto new_locks, lock_channels(to, true));
  VK_TRY(record_move(data, Move{from, to}));
  os::crash_point("move_recorded");

  std::string executable;
  if (!channels.empty() && !channels.front().builds.empty()) {
    if (auto path = binary(channels.front().builds.front().release.platform)) executable = *path;
  }
  Mover mover(report, executable);
  for (const Channel& channel : channels) mover.count(channel);
  VK_TRY(mover.start());
  for (const Channel& channel : channels)
    VK_TRY(mover.channel(from / os::to_path(channel.name), to / os::to_path(channel.name), channel));

  VK_TRY(set_games_folder(data, to));
  os::crash_point("move_switched");
  VK_TRY(remove_channels(from));
  old_locks.clear();
  new_locks.clear();
  tidy_channels(from);
  return record_move(data, std::nullopt);
}

}  // namespace vk
