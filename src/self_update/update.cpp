#include "self_update/update.h"

#include "base/digest.h"
#include "base/version.h"
#include "os/lock.h"
#include "os/temp_folder.h"
#include "os/whole_file.h"
#include "self_update/archive.h"
#include "self_update/download.h"

namespace vk::self_update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTrialPrefix = ".trial-";

// Whether version text `a` is newer than `b`; the version errors of either.
Result<bool> newer(std::string_view a, std::string_view b) {
  VK_TRY_ASSIGN(auto left, number(a));
  VK_TRY_ASSIGN(auto right, number(b));
  return left > right;
}

}  // namespace

std::string bundle(std::string_view signed_manifest, std::string_view archive) {
  auto n = static_cast<std::uint32_t>(signed_manifest.size());
  std::string out;
  out.reserve(4 + signed_manifest.size() + archive.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  out += signed_manifest;
  out += archive;
  return out;
}

Result<Stored> cached(const fs::path& folder, const std::vector<ed25519::PublicKey>& keys, std::string_view platform) {
  const fs::path path = folder / "launcher.bundle";
  // Only a regular file, read without waiting: a named pipe of that name would block the holder
  // of the lock for good.
  constexpr std::size_t kMaxBundle = 4 + kMaxSigned + kMaxArchive;
  auto bytes = os::read_file(path, kMaxBundle);
  if (!bytes) {
    // Past the cap, the archive part is longer than any archive can be.
    std::error_code ec;
    if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) > kMaxBundle) {
      return fail("Слишком большой файл обновления");
    }
    return std::unexpected(bytes.error());
  }
  if (bytes->size() < 4) return fail("unexpected end of data");
  auto byte = [&](std::size_t i) { return std::uint32_t{static_cast<std::uint8_t>((*bytes)[i])}; };
  std::uint32_t n = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  if (n > kMaxSigned) return fail("Повреждён заголовок");
  if (bytes->size() - 4 < n) return fail("unexpected end of data");
  VK_TRY_ASSIGN(auto manifest, verified(keys, std::string_view(*bytes).substr(4, n), platform));
  // The archive in place of the whole file, without a second copy.
  bytes->erase(0, 4 + n);
  if (bytes->size() > kMaxArchive) return fail("Слишком большой файл обновления");
  if (digest(*bytes) != manifest.archive(platform)) return fail("Повреждён архив");
  return Stored{std::move(manifest), std::move(*bytes)};
}

Result<Stored> cached(const fs::path& folder, const ed25519::PublicKey& key, std::string_view platform) {
  return cached(folder, std::vector<ed25519::PublicKey>{key}, platform);
}

Result<Offer> launcher_update(const Feed& feed, const fs::path& folder, bool download, const Settings& settings) {
  VK_TRY_ASSIGN(auto keys, feed.trusted_keys());
  VK_TRY_ASSIGN(auto offered_now, offered_manifest(feed, keys, settings.platform));
  const auto& [signed_manifest, manifest] = offered_now;
  VK_TRY_ASSIGN(auto offered, newer(manifest.version, settings.version));
  if (!offered) return Offer{settings.version, false};

  // Held to the end, through the archive's download.
  VK_TRY_ASSIGN(auto lock, os::lock(folder));
  // Trial folders are made only under this lock: one found now was left by a process that ended.
  os::TempFolder::remove_left(folder, kTrialPrefix);
  // A stored update that cannot be read counts as none.
  if (auto stored = cached(folder, keys, settings.platform)) {
    auto older = newer(manifest.version, stored->manifest.version);
    if (older && !*older) return Offer{stored->manifest.version, true};
  }
  if (!download) return Offer{manifest.version, false};

  VK_TRY_ASSIGN(auto archive, download_launcher_file(feed, archive_name(settings.platform), kMaxArchive, std::nullopt));
  if (digest(archive) != manifest.archive(settings.platform)) {
    return fail("Не совпала контрольная сумма лаунчера");
  }
  {
    // A trial: what cannot be unpacked here is never stored.
    VK_TRY_ASSIGN(auto trial, os::TempFolder::create(folder, kTrialPrefix));
    VK_TRY(unpack(archive, trial.path(), launcher_entries(settings.platform)));
  }
  VK_TRY(os::save(folder / "launcher.bundle", bundle(signed_manifest, archive)));
  return Offer{manifest.version, true};
}

}  // namespace vk::self_update
