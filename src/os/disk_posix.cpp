#include <sys/statvfs.h>

#include "os/disk.h"
#include "os/system_error.h"

namespace vk::os {

Result<std::uint64_t> available_space(const std::filesystem::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::unexpected(system_error("statvfs", folder));
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace vk::os
