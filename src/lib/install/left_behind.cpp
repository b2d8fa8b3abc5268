// What stopped installs and removals left in the channel folder, named by nothing: lent or removed.
#include <algorithm>
#include <string>
#include <system_error>

#include "base/version.h"
#include "lib/install/lenders.h"
#include "os/file.h"
#include "os/path_text.h"
#include "os/system_error.h"

namespace vk::installing {
namespace {

namespace fs = std::filesystem;

// Whether every file that a build's release document lists is there at its size.
bool complete(const Lender& build) {
  auto root = os::Folder::open(build.folder);
  if (!root) return false;
  for (const Asset& asset : build.release.files) {
    auto file = os::open_below(*root, asset.path);
    auto size = file ? file->size() : Result<std::uint64_t>(std::unexpected(file.error()));
    if (!size || *size != asset.size) return false;
  }
  return true;
}

// A version folder that no state names: what it lends, or nothing when it is to go.
std::optional<Lender> left_build(const Job& job, const std::string& name, os::Folder::Kind kind) {
  std::optional<Lender> left;
  if (kind != os::Folder::Kind::folder) return left;
  left = documented(job.channel / os::to_path(name));
  if (!left && present(job.channel / os::to_path(name + ".json"))) {
    // A document that does not read: the build cannot be told apart from damage.
  } else if (!left && version_of(name) == job.release.version) {
    // Renamed into place before its document was stored: this release's own build.
    left = Lender{job.channel / os::to_path(name), job.release, {}};
    for (std::size_t i = 0; i < job.release.files.size(); ++i) left->assets.emplace(job.release.files[i].path, i);
  }
  if (!left || !complete(*left)) return std::nullopt;
  left->spare = true;
  return left;
}

Result<std::vector<std::string>> names_in(const fs::path& folder) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(os::path_text(it->path().filename()));
  }
  if (ec) return std::unexpected(os::system_error("list", folder, ec));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// A version folder whose release document (or, without one, this release, when it is of this
// version) lists files that are all there at their sizes lends its chunks and goes once the new
// build is in; the staging folder of another version lends what it staged, read through, and goes
// then too. Everything else of the kind goes now: half-removed builds, documents without a build,
// links and files of those names.
Result<void> reclaim(const Job& job, const os::Folder& channel, const State& state, Lenders& lenders) {
  VK_TRY_ASSIGN(const std::vector<std::string> names, names_in(job.channel));
  auto named = [&](std::string_view name) {
    return name == state.current || name == state.previous || (job.game && job.channel / os::to_path(name) == *job.game);
  };
  for (const std::string& name : names) {
    VK_TRY_ASSIGN(const os::Folder::Kind kind, channel.kind(name));
    if (name.size() > 9 && name.starts_with('.') && name.ends_with(".partial") && name != job.staging_name) {
      // A rollback leaves a paused install of another version to the next "apply".
      if (job.mend) continue;
      if (kind == os::Folder::Kind::folder && number(std::string_view(name).substr(1, name.size() - 9))) {
        lenders.builds.push_back({job.channel / os::to_path(name), {}, {}, false, true});
      } else {
        VK_TRY(channel.remove(name));
      }
      continue;
    }
    if (name.ends_with(".json") && check_folder(std::string_view(name).substr(0, name.size() - 5))) {
      const std::string build = name.substr(0, name.size() - 5);
      VK_TRY_ASSIGN(const os::Folder::Kind built, channel.kind(build));
      if (!named(build) && built == os::Folder::Kind::missing) VK_TRY(channel.remove(name));
      continue;
    }
    if (name.ends_with(".checked") && check_folder(std::string_view(name).substr(0, name.size() - 8))) {
      // A record goes with its build.
      const std::string build = name.substr(0, name.size() - 8);
      VK_TRY_ASSIGN(const os::Folder::Kind built, channel.kind(build));
      if (!named(build) && built != os::Folder::Kind::folder) VK_TRY(channel.remove(name));
      continue;
    }
    if (!check_folder(name) || named(name)) continue;
    if (auto left = left_build(job, name, kind)) {
      lenders.builds.push_back(std::move(*left));
      continue;
    }
    VK_TRY(channel.remove(name + ".checked"));
    VK_TRY(channel.remove(name));
    VK_TRY(channel.remove(name + ".json"));
  }
  return {};
}

Result<void> drop_spares(const os::Folder& channel, Lenders& lenders) {
  for (const Lender& lender : lenders.builds) {
    if (!lender.spare) continue;
    const std::string name = os::path_text(lender.folder.filename());
    VK_TRY(channel.remove(name + ".checked"));
    VK_TRY(channel.remove(name));
    if (lender.listed) VK_TRY(channel.remove(name + ".json"));
  }
  std::erase_if(lenders.builds, [](const Lender& l) { return l.spare; });
  return {};
}

}  // namespace vk::installing
