// The folder walk on Windows: each folder listed through its own handle, its folders opened
// relative to it, reparse points reported as links and never entered.
#include "os/wide_win32.h"

#include <algorithm>
#include <vector>

#include "os/walk.h"

namespace vk::os {
namespace {

// Walks the open folder `folder` whose entries are reported under `path` and `relative`; `volume`
// tells its files apart from those of other volumes.
Result<void> walk_folder(HANDLE folder, const std::filesystem::path& path, const std::string& relative,
                         std::uint64_t volume, const std::function<Result<void>(const WalkEntry&)>& visit) {
  std::vector<ListedEntry> entries;
  VK_TRY(list_folder(folder, path, [&](const ListedEntry& entry) -> Result<void> {
    entries.push_back(entry);
    return {};
  }));
  // std::string compares as unsigned bytes, which is code point order for UTF-8.
  std::sort(entries.begin(), entries.end(), [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });

  for (const ListedEntry& listed : entries) {
    WalkEntry entry;
    entry.path = path / to_path(listed.name);
    entry.relative = relative.empty() ? listed.name : relative + "/" + listed.name;
    entry.name = listed.name;
    if ((listed.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      entry.kind = WalkEntry::Kind::link;
    } else if ((listed.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      entry.kind = WalkEntry::Kind::folder;
    } else if ((listed.attributes & FILE_ATTRIBUTE_DEVICE) == 0) {
      entry.kind = WalkEntry::Kind::file;
      entry.size = listed.size;
      entry.device = volume;
      entry.inode = listed.id;
    }
    VK_TRY(visit(entry));
    if (entry.kind != WalkEntry::Kind::folder) continue;
    VK_TRY_ASSIGN(auto child, open_at(folder, listed.name, entry.path, FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_OPEN,
                                      FILE_DIRECTORY_FILE));
    // Made a reparse point since it was listed: still never entered.
    VK_TRY_ASSIGN(auto kind, entry_kind_at(folder, listed.name, child.get(), entry.path));
    if (kind != EntryKind::folder) return std::unexpected(call_error("", entry.path, Error("Too many levels of symbolic links")));
    VK_TRY(walk_folder(child.get(), entry.path, entry.relative, volume, visit));
  }
  return {};
}

}  // namespace

Result<void> walk(const std::filesystem::path& root, const std::function<Result<void>(const WalkEntry&)>& visit) {
  OwnedHandle folder(CreateFileW(long_path(root).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder) return std::unexpected(last_error("", root));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(folder.get(), &info)) return std::unexpected(last_error("", root));
  return walk_folder(folder.get(), root, "", info.dwVolumeSerialNumber, visit);
}

}  // namespace vk::os
