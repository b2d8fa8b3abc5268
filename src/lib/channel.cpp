/*
 * Measures and empties a channel folder, with one name test deciding for both which top-level
 * entries belong to the launcher. Sizing walks the whole tree and applies the test to the first
 * path component; removal lists only the top level and deletes matching entries by name.
 */
#include "lib/channel.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/version.h"
#include "lib/state.h"
#include "os/folder.h"
#include "os/system_error.h"
#include "os/walk.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kState = "state.json";

// Whether the entry `name` directly inside a channel folder is one of the launcher's.
bool launchers(std::string_view name) {
  if (name == kState || name == "staging.sha256") return true;
  if (name.starts_with('.') && name.ends_with(".partial")) {
    // The dot and ".partial" take 9 characters, so ".12.partial" (11) yields "12"; a bare
    // ".partial" (8) would wrap the subtraction.
    return name.size() > 9 && number(name.substr(1, name.size() - 9)).has_value();
  }
  if (name.ends_with(".json")) name.remove_suffix(5);
  return check_folder(name).has_value();
}

}  // namespace

Result<std::uint64_t> channel_size(const fs::path& dir) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::uint64_t total = 0;
  VK_TRY(os::walk(dir, [&](const os::WalkEntry& entry) -> Result<void> {
    std::string_view top = std::string_view(entry.relative).substr(0, entry.relative.find('/'));
    // Inserting last matters: a hard link under a foreign name must not claim the inode and hide
    // the launcher's link.
    if (entry.kind == os::WalkEntry::Kind::file && launchers(top) &&
        seen.emplace(entry.device, entry.inode).second) {
      total += entry.size;
    }
    return {};
  }));
  return total;
}

Result<void> remove_channel(const fs::path& dir) {
  auto folder = os::Folder::open(dir);
  if (!folder) return std::unexpected(folder.error());
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name != kState && launchers(name)) names.push_back(std::move(name));
  }
  // A failed listing returns before anything is removed.
  if (ec) return std::unexpected(os::system_error("list", dir, ec));
  std::sort(names.begin(), names.end());
  // Last, and only once the rest has gone.
  names.emplace_back(kState);
  std::optional<Error> first;
  for (const auto& name : names) {
    // Other entries are still tried after a failure; only the state file is held back.
    if (first && name == kState) break;
    auto removed = folder->remove(name);
    if (!removed && !first) first = removed.error();
  }
  if (first) return fail("Не удалось удалить игру", *first);
  return {};
}

}  // namespace vk
