// What a start of the installed launcher does with a pending update before it starts the newer
// copy: read the bundle, check its signature and SHA-256, unpack the launcher into a fresh
// temporary folder, and remove that folder (bench/self_update_bench.py times it).
//   pending_update LAUNCHER_FOLDER PUBLIC_HEX
#include <cstdio>

#include "lib/feed.h"
#include "os/temp_folder.h"
#include "self_update/archive.h"
#include "self_update/update.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: pending_update LAUNCHER_FOLDER PUBLIC_HEX\n", stderr);
    return 2;
  }
  auto ran = [&]() -> vk::Result<void> {
    auto key = vk::release_key(argv[2]);
    if (!key) return std::unexpected(key.error());
    auto stored = vk::self_update::cached(argv[1], *key, "linux");
    if (!stored) return std::unexpected(stored.error());
    auto folder = vk::os::TempFolder::create(argv[1], ".run-");
    if (!folder) return std::unexpected(folder.error());
    return vk::self_update::unpack(stored->archive, folder->path(), vk::self_update::launcher_entries("linux"));
  }();
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().text().c_str());
    return 1;
  }
  return 0;
}
