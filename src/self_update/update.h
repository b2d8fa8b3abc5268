// The launcher's own update: the check against the release server's manifest, the download
// into the bundle file "launcher.bundle" of the launcher folder, and the reading of that file.
#pragma once
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/signature.h"
#include "lib/feed.h"
#include "lib/settings.h"
#include "self_update/manifest.h"

namespace vk::self_update {

// The stored update: its verified manifest and the archive that matches it.
struct Stored {
  Manifest manifest;
  std::string archive;
};

// What the launcher reply says: the version it speaks of and whether that one is stored,
// verified, for the next start.
struct Offer {
  std::string version;
  bool ready = false;
};

// The bundle file's bytes: the signed manifest's length (32-bit big-endian), the signed
// manifest, then the archive.
std::string bundle(std::string_view signed_manifest, std::string_view archive);

// "launcher.bundle" of `folder`, verified against `keys` (any one of them) for `platform`: the system's error when
// it cannot be opened or is not a regular file (never waiting on a named pipe), "unexpected end
// of data" when it ends inside its header or manifest,
// "Повреждён заголовок" for a manifest length over 65,536, the errors of `verified`, "Слишком
// большой файл обновления" for an archive over 64 MiB, "Повреждён архив" when the archive does
// not match the manifest.
Result<Stored> cached(const std::filesystem::path& folder, const std::vector<ed25519::PublicKey>& keys,
                      std::string_view platform);
Result<Stored> cached(const std::filesystem::path& folder, const ed25519::PublicKey& key, std::string_view platform);

// Compares the manifest on offer with `settings.version` and, when it is newer, with the stored
// update; with `download`, fetches, checks, trial-unpacks and stores the newer archive. Takes
// the lock of `folder` only when the offer is newer than the own version ("Лаунчер уже занят"
// when it is held). Server, verification and disk errors are returned; nothing is stored then.
Result<Offer> launcher_update(const Feed& feed, const std::filesystem::path& folder, bool download,
                              const Settings& settings);

}  // namespace vk::self_update
