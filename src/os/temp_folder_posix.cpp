#include <sys/stat.h>

#include <cerrno>

#include "os/random.h"
#include "os/system_error.h"
#include "os/temp_folder.h"

namespace vk::os {

Result<TempFolder> TempFolder::create(const std::filesystem::path& parent, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    auto suffix = random_alnum(6);
    if (!suffix) return std::unexpected(suffix.error());
    std::filesystem::path path = parent / (std::string(prefix) + *suffix);
    if (::mkdir(path.c_str(), 0700) == 0) {
      TempFolder folder(std::move(path));
      // The umask may only take rights away; make sure of the exact mode anyway.
      if (::chmod(folder.path().c_str(), 0700) != 0) return std::unexpected(system_error("chmod", folder.path()));
      return folder;
    }
    if (errno != EEXIST || attempt > 16) return std::unexpected(system_error("create", path));
  }
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vk::os
