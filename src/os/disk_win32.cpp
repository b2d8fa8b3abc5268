// Free space and the cluster size of a volume on Windows.
#include "os/wide_win32.h"

#include "os/disk.h"

namespace vk::os {
namespace {

// The root of the volume that holds `folder` ("\\?\C:\"), which GetDiskFreeSpaceW needs.
Result<std::wstring> volume_of(const std::filesystem::path& folder) {
  const std::wstring path = long_path(folder);
  std::wstring root(path.size() + 2, L'\0');
  if (!GetVolumePathNameW(path.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
    return std::unexpected(last_error("statvfs", folder));
  }
  root.resize(wcslen(root.c_str()));
  return root;
}

}  // namespace

Result<std::uint64_t> available_space(const std::filesystem::path& folder) {
  // What this user may still write: quotas count, as the space kept for the administrator does on POSIX.
  ULARGE_INTEGER free_to_caller{};
  if (!GetDiskFreeSpaceExW(long_path(folder).c_str(), &free_to_caller, nullptr, nullptr)) {
    return std::unexpected(last_error("statvfs", folder));
  }
  return free_to_caller.QuadPart;
}

Result<std::uint64_t> block_size(const std::filesystem::path& folder) {
  VK_TRY_ASSIGN(auto root, volume_of(folder));
  DWORD sectors_per_cluster = 0, bytes_per_sector = 0, free_clusters = 0, clusters = 0;
  if (!GetDiskFreeSpaceW(root.c_str(), &sectors_per_cluster, &bytes_per_sector, &free_clusters, &clusters)) {
    return std::unexpected(last_error("statvfs", folder));
  }
  return std::uint64_t{sectors_per_cluster} * bytes_per_sector;
}

Result<bool> same_file_system(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto serial = [](const std::filesystem::path& path) -> Result<DWORD> {
    OwnedHandle handle(CreateFileW(long_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!handle || !GetFileInformationByHandle(handle.get(), &info)) return std::unexpected(last_error("stat", path));
    return info.dwVolumeSerialNumber;
  };
  VK_TRY_ASSIGN(auto first, serial(a));
  VK_TRY_ASSIGN(auto second, serial(b));
  return first == second;
}

}  // namespace vk::os
