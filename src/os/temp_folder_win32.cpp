// A fresh folder with a random name on Windows, readable and writable by its owner only.
#include "os/wide_win32.h"

#include <sddl.h>

#include "os/folder.h"
#include "os/random.h"
#include "os/temp_folder.h"

namespace vk::os {

Result<TempFolder> TempFolder::create(const std::filesystem::path& parent, std::string_view prefix) {
  // A protected DACL for the owner alone, handed down to what is made inside, as mode 0700 is.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;OW)", SDDL_REVISION_1, &descriptor, nullptr)) {
    return std::unexpected(last_error("create", parent));
  }
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  for (int attempt = 0;; ++attempt) {
    auto suffix = random_alnum(6);
    if (!suffix) {
      LocalFree(descriptor);
      return std::unexpected(suffix.error());
    }
    std::filesystem::path path = parent / to_path(std::string(prefix) + *suffix);
    if (CreateDirectoryW(long_path(path).c_str(), &security)) {
      LocalFree(descriptor);
      return TempFolder(std::move(path));
    }
    DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS || attempt > 16) {
      LocalFree(descriptor);
      return std::unexpected(windows_error("create", path, code));
    }
  }
}

void TempFolder::remove_left(const std::filesystem::path& parent, std::string_view prefix) {
  auto folder = Folder::open(parent);
  if (!folder) return;
  OwnedHandle listing(CreateFileW(long_path(parent).c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!listing) return;
  std::vector<std::string> names;
  (void)list_folder(listing.get(), parent, [&](const ListedEntry& entry) -> Result<void> {
    // A reparse point of that name is no folder this code made.
    bool folder_itself = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                         (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (folder_itself && entry.name.size() == prefix.size() + 6 && entry.name.starts_with(prefix)) {
      names.push_back(entry.name);
    }
    return {};
  });
  for (const std::string& name : names) (void)folder->remove(name);
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  // Removed through its parent, as Folder::remove does: read-only files too, links never followed.
  auto parent = Folder::open(path_.parent_path().empty() ? std::filesystem::path(".") : path_.parent_path());
  if (parent) (void)parent->remove(path_text(path_.filename()));
}

}  // namespace vk::os
