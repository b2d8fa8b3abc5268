// The install transaction: assembles a release in a staging folder of the channel, reusing the
// chunks of the installed copy and downloading the rest, verifies it and makes it current.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "lib/feed.h"
#include "lib/release.h"
#include "os/disk.h"
#include "os/folder.h"

namespace vk {

// Where an install stands; the payload of the page's "progress" event.
struct Progress {
  std::string phase;            // label of the current step
  std::uint64_t done = 0;       // bytes of the release in place in the staging folder
  std::uint64_t total = 0;      // sum of the sizes of all assets
  std::uint64_t downloaded = 0; // bytes fetched from the release server by this install
  std::uint64_t reused = 0;     // bytes copied from the installed copy by this install
  // Bytes received and dropped by this install: of whole objects sent for ranges, the parts not
  // asked for. Never part of `downloaded` nor of the event.
  std::uint64_t wasted = 0;
  // While the final check runs: the bytes of the release it has found sound so far (those
  // checked behind the writer first), so that the check shows its own progress.
  std::optional<std::uint64_t> verified = std::nullopt;

  // {"phase","done","total","downloaded","reused"} in this order, and "verified" after them
  // while the final check runs.
  json::Value to_json() const;
  bool operator==(const Progress&) const = default;
};

// Called with the current record after every step, on the install's thread. An error ends the
// install at once with that error, leaving the staging folder as it is at that moment.
using Reporter = std::function<Result<void>(const Progress&)>;

// The chunks of an installed copy of one file: digest to offset. A digest is kept as its 32
// bytes, less than half of what a key of text takes in a map; a text that is no digest (64
// lowercase hexadecimal digits) is never found, as it never equals a computed one.
class Index {
 public:
  Index() = default;
  Index(std::initializer_list<std::pair<std::string_view, std::uint64_t>> entries);

  void insert_or_assign(std::string_view hash, std::uint64_t offset);
  std::optional<std::uint64_t> find(std::string_view hash) const;
  bool contains(std::string_view hash) const { return find(hash).has_value(); }
  void clear() { offsets_.clear(); }

 private:
  using Bytes = std::array<std::uint8_t, 32>;
  // The digest's first bytes are as good a hash as any.
  struct First {
    std::size_t operator()(const Bytes& bytes) const noexcept;
  };
  static std::optional<Bytes> bytes_of(std::string_view hash);

  std::unordered_map<Bytes, std::uint64_t, First> offsets_;
};

// One step of staging an asset: chunks [first, last), which begin at byte `at` of the file,
// either copied from the installed copy number `source` of the file (`from`: each chunk's offset
// there) or downloaded as bytes [start, end) of the asset's object number `object`.
struct Step {
  enum class Kind { copy, fetch };
  Kind kind = Kind::fetch;
  std::size_t first = 0;
  std::size_t last = 0;
  std::uint64_t at = 0;
  std::vector<std::uint64_t> from;
  std::size_t source = 0;
  std::size_t object = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  bool operator==(const Step&) const = default;
};

// The steps that stage `asset` from its chunk number `kept` on, given the chunks of the installed
// copies of the file in the order they are asked: each chunk comes from the first copy that
// holds it, each run of chunks from one copy is one copy step, each other run one request,
// inside one object. "Отсутствует объект" when no object holds the first byte of a chunk to
// download.
Result<std::vector<Step>> plan(const Asset& asset, std::size_t kept, const std::vector<Index>& installed);

// How an install ended: its last progress record, and whether it found the build in use to be
// the release whole already (a repair with nothing to mend), having changed nothing; and how many
// files of the release the build in use did not hold exactly (for a repair, the files it mended).
struct Installed {
  Progress last;
  bool intact = false;
  std::size_t written = 0;
};

// The bytes the user may still write on the file system of a folder (os::available_space).
using Space = std::function<Result<std::uint64_t>(const std::filesystem::path& folder)>;

// Brings `release` into the channel folder `channel` as a new version folder and commits the
// state to it. `game` is the installed copy in use, whose files are never written, as a source of
// chunks; where it lacks a chunk, the channel's previous build, the current builds of the channel
// folders `others`, and what stopped installs left in the channel (builds the state does not
// name, staging folders of other versions) are asked too. Those may change meanwhile (the others
// are not locked): a chunk of theirs that no longer checks out is downloaded instead. A file that
// one of them holds exactly is linked into the new build instead of written, in the ways `ways`
// allows (a hard link only to the channel's own builds, whose files are read-only; a clone or a
// copy elsewhere). An update makes the build it replaces `previous` and removes the old previous;
// a repair (the release is the version in use) keeps `previous` and removes the damaged copy
// once the new one is in; one that finds the copy in use whole changes nothing but its record of
// checked files, which it renews, and says so (`intact`). What stopped installs left goes too: at once when it cannot lend (a half-removed
// build) or the disk is short, else once the new build is in. Holds the channel's lock
// throughout; fails at once with "Лаунчер уже занят" when it is held elsewhere. A stop at any
// point (error, pause, killed process) leaves what is staged for the next install of the same
// release to pick up. Before anything is staged, what is still to be written (in the file
// system's blocks: every file neither kept from an earlier attempt nor linked, an entry for every
// file and folder, the stored release document) is compared with `space` of the channel folder:
// "Недостаточно места на диске: нужно N МиБ, свободно M МиБ" when it does not fit.
Result<Installed> install(const std::filesystem::path& channel, const std::optional<std::filesystem::path>& game,
                         const Feed& feed, const Release& release, const Reporter& report,
                         const std::vector<std::filesystem::path>& others = {},
                         const Space& space = os::available_space, os::LinkWays ways = {});

// Makes the channel's previous build current again, as State::rollback does, once its files are
// known to be in place: those written since the build was checked (or of another size) are
// checked through against its stored release document. When one is not, the build is made again
// as install makes a repair, from the chunks of the channel's builds and of `others` and from
// downloads through `feed`, under a new "-repair-" name that becomes current, with the build in
// use as `previous`; the damaged build goes, and `newest` stays. "Нет предыдущей версии" when
// there is none; "Предыдущая версия повреждена" with the reason when it cannot be made again
// (nothing is switched then). The caller holds the channel's lock.
Result<void> roll_back(const std::filesystem::path& channel, const Feed& feed, const Reporter& report,
                       const std::vector<std::filesystem::path>& others = {},
                       const Space& space = os::available_space, os::LinkWays ways = {});

}  // namespace vk
