/*
 * Visits everything below a folder in a fixed order, looking entries up through the open parent
 * folder instead of by full path. `walk` opens the root; `walk_folder` reads and sorts all names
 * of one folder, then looks each one up, calls `visit` and descends if it is a folder. The first
 * error ends the loop at every level, and each folder is closed on the way out.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "os/system_error.h"
#include "os/walk.h"

namespace vk::os {
namespace {

// "PATH: text": every step of the walk is a look at that path.
Error walk_error(const std::filesystem::path& path, int code = errno) { return system_error({}, path, code); }

// Walks the open folder `fd` (taken over) whose entries are reported under `path` and `relative`.
Result<void> walk_folder(int fd, const std::filesystem::path& path, const std::string& relative,
                         const std::function<Result<void>(const WalkEntry&)>& visit) {
  // On success the stream owns `fd` and closedir closes it; on failure it is still ours to close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int code = errno;
    ::close(fd);
    return std::unexpected(walk_error(path, code));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared first.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        int code = errno;
        ::closedir(dir);
        return std::unexpected(walk_error(path, code));
      }
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // std::string compares as unsigned bytes, which is code point order for UTF-8.
  std::sort(names.begin(), names.end());

  Result<void> result;
  // A folder "a" holding "b", beside a file "a.txt", gives a, a/b, a.txt; sorting whole paths
  // would put a.txt before a/b.
  for (const std::string& name : names) {
    WalkEntry entry;
    entry.path = path / name;
    entry.relative = relative.empty() ? name : relative + "/" + name;
    entry.name = name;
    struct stat st {};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = std::unexpected(walk_error(entry.path));
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      entry.kind = WalkEntry::Kind::link;
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = WalkEntry::Kind::folder;
    } else if (S_ISREG(st.st_mode)) {
      entry.kind = WalkEntry::Kind::file;
      entry.size = static_cast<std::uint64_t>(st.st_size);
      entry.device = static_cast<std::uint64_t>(st.st_dev);
      entry.inode = static_cast<std::uint64_t>(st.st_ino);
    }
    if (result = visit(entry); !result) break;
    if (entry.kind != WalkEntry::Kind::folder) continue;
    // O_NOFOLLOW makes this fail if the entry has become a link since fstatat. The parent stays
    // open during the descent, so each level of depth costs a descriptor.
    int child = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      result = std::unexpected(walk_error(entry.path));
      break;
    }
    if (result = walk_folder(child, entry.path, entry.relative, visit); !result) break;
  }
  ::closedir(dir);
  return result;
}

}  // namespace

Result<void> walk(const std::filesystem::path& root,
                  const std::function<Result<void>(const WalkEntry&)>& visit) {
  // No O_NOFOLLOW here: a root that is itself a link to a folder is walked.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(walk_error(root));
  return walk_folder(fd, root, "", visit);
}

}  // namespace vk::os
