/*
 * Asks the environment, the password database and /proc afresh on each call, so a changed variable
 * or working directory shows in the next one.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "os/paths.h"
#include "os/system_error.h"

namespace vk::os {
namespace {

namespace fs = std::filesystem;

Result<fs::path> home_folder() {
  // An empty HOME counts as unset and falls through to the user's password entry.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit; the buffer then takes 16384 bytes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int code = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (code != 0)
    return std::unexpected(Error("Cannot find the home folder", system_error("getpwuid_r", code)));
  // A user without an entry is no error to getpwuid_r: it returns 0 and leaves `found` null.
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return fail("Cannot find the home folder");
  }
  // pw_dir points into `buffer`, so the path copies it before the buffer goes.
  return fs::path(found->pw_dir);
}

}  // namespace

Result<fs::path> user_data_folder(std::string_view app_id) {
  // A relative XDG_DATA_HOME is invalid by the base directory rules and is ignored.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
    return fs::path(data) / app_id;
  }
  VK_TRY_ASSIGN(auto home, home_folder());
  return home / ".local" / "share" / app_id;
}

Result<fs::path> executable_path() {
  std::error_code ec;
  // With `ec` passed, a failed read is reported there instead of thrown.
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(system_error("readlink", "/proc/self/exe", ec));
  return path;
}

Result<fs::path> working_directory() {
  std::error_code ec;
  fs::path path = fs::current_path(ec);
  if (ec) return std::unexpected(system_error("getcwd", {}, ec));
  return path;
}

}  // namespace vk::os
