#include "lib/channel.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/version.h"
#include "lib/feed.h"
#include "lib/release.h"
#include "lib/state.h"
#include "os/path_text.h"
#include "os/system_error.h"
#include "os/walk.h"
#include "os/whole_file.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kState = "state.json";

bool staging_folder(std::string_view name) {
  return name.size() > 9 && name.starts_with('.') && name.ends_with(".partial") &&
         number(name.substr(1, name.size() - 9)).has_value();
}

// Whether `dir`/`name`".json" is the release document the install stored beside the build
// `name`: a document of the version that the build's name begins with.
bool stored_document(const fs::path& dir, std::string_view name) {
  if (!check_folder(name)) return false;
  auto text = os::read_file(dir / os::to_path(std::string(name) + ".json"), kMaxSignedDocument);
  if (!text) return false;
  auto release = Release::read(*text);
  return release && release->version == name.substr(0, name.find("-repair-"));
}

// The launcher's entries directly inside channel folder `dir`, the state file last (when it is
// there): what the state file names, builds with their stored documents beside them, the
// staging folders and their marker. Everything else there is someone else's.
Result<std::vector<std::string>> launchers(const fs::path& dir) {
  VK_TRY_ASSIGN(auto state, State::load(dir));
  std::set<std::string> builds;
  for (const auto& named : {state.current, state.previous}) {
    if (named) builds.insert(*named);
  }
  std::set<std::string> out;
  bool has_state = false;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = os::path_text(it->path().filename());
    std::string_view build = name;
    const bool document = build.ends_with(".json") && build != kState;
    if (document) build.remove_suffix(5);
    if (build.ends_with(".checked")) build.remove_suffix(8);
    if (name == kState) {
      has_state = true;
    } else if (name == "staging.sha256" || staging_folder(name)) {
      out.insert(name);
    } else if (builds.contains(std::string(build)) || stored_document(dir, build)) {
      // A build and its document go together, whichever of the two is there.
      out.insert(std::string(build));
      out.insert(std::string(build) + ".json");
      out.insert(std::string(build) + ".checked");
    }
  }
  if (ec) return std::unexpected(os::system_error("list", dir, ec));
  std::vector<std::string> names;
  for (const auto& name : out) {
    std::error_code there;
    if (fs::exists(fs::symlink_status(dir / os::to_path(name), there))) names.push_back(name);
  }
  if (has_state) names.emplace_back(kState);
  return names;
}

}  // namespace

Result<os::Folder> open_channel(const fs::path& dir) {
  VK_TRY_ASSIGN(auto parent, os::Folder::open(dir.parent_path()));
  const std::string name = os::path_text(dir.filename());
  VK_TRY_ASSIGN(auto kind, parent.kind(name));
  if (kind == os::Folder::Kind::link) return fail(os::path_text(dir) + " is a link, not the launcher's own folder");
  return parent.folder(name);
}

Result<std::uint64_t> channel_size(const fs::path& dir) {
  VK_TRY_ASSIGN(auto names, launchers(dir));
  const std::set<std::string, std::less<>> ours(names.begin(), names.end());
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::uint64_t total = 0;
  VK_TRY(os::walk(dir, [&](const os::WalkEntry& entry) -> Result<void> {
    std::string_view top = std::string_view(entry.relative).substr(0, entry.relative.find('/'));
    if (entry.kind == os::WalkEntry::Kind::file && ours.contains(top) &&
        seen.emplace(entry.device, entry.inode).second) {
      total += entry.size;
    }
    return {};
  }));
  return total;
}

Result<void> remove_channel(const fs::path& dir) {
  auto folder = open_channel(dir);
  if (!folder) return fail("Не удалось удалить игру", folder.error());
  auto names = launchers(dir);
  if (!names) return fail("Не удалось удалить игру", names.error());
  std::optional<Error> first;
  for (const auto& name : *names) {
    // The state file only once the rest has gone.
    if (first && name == kState) break;
    auto removed = folder->remove(name);
    if (!removed && !first) first = removed.error();
  }
  if (first) return fail("Не удалось удалить игру", *first);
  return {};
}

}  // namespace vk
