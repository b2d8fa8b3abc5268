/*
 * Answers questions about file systems with one `statvfs` or `stat` call per path, so the paths
 * given must exist.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "os/disk.h"
#include "os/system_error.h"

namespace vk::os {

Result<std::uint64_t> available_space(const std::filesystem::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::unexpected(system_error("statvfs", folder));
  // `f_bavail` counts units of `f_frsize`, so 1000 units of 4096 are 4096000 bytes; the cast comes
  // first so that the product is computed in 64 bits.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

Result<std::uint64_t> block_size(const std::filesystem::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::unexpected(system_error("statvfs", folder));
  return static_cast<std::uint64_t>(info.f_frsize);
}

Result<bool> same_file_system(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat first {}, second {};
  if (::stat(a.c_str(), &first) != 0) return std::unexpected(system_error("stat", a));
  if (::stat(b.c_str(), &second) != 0) return std::unexpected(system_error("stat", b));
  // `stat` follows symbolic links, so the device compared is that of the link's target.
  return first.st_dev == second.st_dev;
}

}  // namespace vk::os
