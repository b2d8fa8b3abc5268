// The signed launcher manifest "launcher.signed": which launcher version the release server
// offers and the SHA-256 of its archive for each operating system.
#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/signature.h"

namespace vk::self_update {

// A signed manifest is at most this long; the launcher archive, and the required entry
// unpacked from it, at most kMaxArchive bytes.
inline constexpr std::size_t kMaxSigned = 65'536;
inline constexpr std::size_t kMaxArchive = 67'108'864;

struct Manifest {
  std::string kind;                            // "voskelin-launcher-v1"
  std::string version;                         // read by `number`
  std::map<std::string, std::string, std::less<>> archives;  // system -> SHA-256 digits of its archive
  std::string expires{};  // UTC time the signature holds until (2027-02-01T00:00:00Z); empty: no end

  // The archive digest for `platform`; present after `verified` succeeded for that platform.
  const std::string& archive(std::string_view platform) const { return archives.find(platform)->second; }
};

// The archive's file name on the release server for `platform`:
// "voskelin-launcher-" + platform + ".zip".
std::string archive_name(std::string_view platform);

// The manifest of a signed manifest file (64-byte Ed25519 signature of the rest, then the JSON),
// checked in this order: "Неверный размер подписи" (below 65 or above 65,536 bytes), "Неверная
// подпись лаунчера", the JSON reader's error (also for a missing, repeated or unknown field),
// "Неизвестный формат обновления", the version's error, "Нет версии для этой ОС" (no entry for
// `platform`), the hexadecimal decoder's error, "Ошибка контрольной суммы" (not 32 bytes).
Result<Manifest> verified(const ed25519::PublicKey& key, std::string_view signed_file, std::string_view platform);
// The same with a signature by any of `keys`.
Result<Manifest> verified(const std::vector<ed25519::PublicKey>& keys, std::string_view signed_file,
                          std::string_view platform);

// The compact JSON of `manifest`, keys "kind", "version", "archives" (and "expires" when set) in
// this order.
std::string write(const Manifest& manifest);

}  // namespace vk::self_update
