// The launcher archive: a zip file held in memory whose required entries (the launcher
// executable first) are unpacked into a folder; and the writing of such archives.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vk::self_update {

// The entries a launcher archive for `platform` must hold at its root, the executable first:
// "voskelin-launcher.exe" and "WebView2Loader.dll" on "windows", else "voskelin-launcher".
std::vector<std::string_view> launcher_entries(std::string_view platform);

// Writes the entries `names` of the zip archive `archive` into `folder` (created when missing)
// and nothing else; the first one becomes a program (mode 0755 here). Each entry is looked up by
// its exact name and must be a regular file, not a folder or a link, and not empty ("Повреждён
// архив лаунчера"); together they hold at most 64 MiB ("Слишком большой файл обновления").
// Only stored and deflated entries are read, and their CRC-32 is checked. Zip errors (malformed
// archive, missing entry, other compression, CRC mismatch) are the zip reader's own text. A file
// written before a later entry failed stays: unpack only into a fresh folder that is removed.
Result<void> unpack(std::string_view archive, const std::filesystem::path& folder,
                    const std::vector<std::string_view>& names);

// One entry of an archive to write. A name ending in "/" is a folder; `mode` is recorded as the
// entry's Unix mode (type and permission bits), so a link is mode 0120777 with its target as
// the content.
struct ZipEntry {
  std::string name;
  std::string content;
  std::uint32_t mode = 0100755;
  bool deflate = true;  // else stored
};

// A zip archive of `entries` in this order, in memory.
Result<std::string> pack(const std::vector<ZipEntry>& entries);

}  // namespace vk::self_update
