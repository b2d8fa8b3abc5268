/*
 * Claims a random name by letting mkdir itself fail on an existing entry, so no separate check can
 * race with the creation; the object then owns the folder until its destructor.
 */
#include <sys/stat.h>

#include <cerrno>

#include "os/random.h"
#include "os/system_error.h"
#include "os/temp_folder.h"

namespace vk::os {

Result<TempFolder> TempFolder::create(const std::filesystem::path& parent, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    VK_TRY_ASSIGN(auto suffix, random_alnum(6));
    std::filesystem::path path = parent / (std::string(prefix) + suffix);
    if (::mkdir(path.c_str(), 0700) == 0) {
      // Owned from here on, so a failed chmod also removes the folder on return.
      TempFolder folder(std::move(path));
      // The umask may only take rights away; make sure of the exact mode anyway.
      if (::chmod(folder.path().c_str(), 0700) != 0) return std::unexpected(system_error("chmod", folder.path()));
      return folder;
    }
    // Only a taken name is tried again, with a new suffix; the eighteenth collision, at attempt
    // 17, is returned as the error.
    if (errno != EEXIST || attempt > 16) return std::unexpected(system_error("create", path));
  }
}

void TempFolder::remove_left(const std::filesystem::path& parent, std::string_view prefix) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    std::error_code ignored;
    // remove_all removes a link itself, never what it points to.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) std::filesystem::remove_all(it->path(), ignored);
  }
}

TempFolder::~TempFolder() {
  // A moved-from object has an empty path and removes nothing.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vk::os
