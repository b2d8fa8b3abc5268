// Depth-first folder walk: the entries of each folder sorted by name, symbolic links reported
// and never followed.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"

namespace vk::os {

struct WalkEntry {
  enum class Kind { folder, file, link, other };
  std::filesystem::path path;  // the root joined with `relative`
  std::string relative;        // the names from the root down to the entry, joined with "/"
  std::string name;            // the entry's own name
  Kind kind = Kind::other;
  std::uint64_t size = 0;      // of a file
  // Of a file: the same for every name (hard link) of one file on one file system.
  std::uint64_t device = 0, inode = 0;
};

// Calls `visit` for every entry under `root` (not for `root` itself), depth first: the entries
// of a folder in the byte order of their names (code point order for UTF-8 names), a folder's
// contents right after the folder itself. A link is reported as a link, whatever it points to.
// Stops at the first error of `visit` or of the walk ("PATH: system message"), and returns it.
Result<void> walk(const std::filesystem::path& root,
                  const std::function<Result<void>(const WalkEntry&)>& visit);

}  // namespace vk::os
