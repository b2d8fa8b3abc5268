/*
 * Turns the bytes of a signed launcher manifest into a `Manifest`, and a `Manifest` back into
 * compact JSON. `verified` splits off the 64 signature bytes, checks them over the rest, parses
 * that rest with `read`, and then checks kind, version and the digest for one platform, stopping
 * at the first failure. Only the form of `expires` is checked here: `offered_manifest` compares it
 * with the clock, while `cached` does not, so a stored update outlives its date.
 */
#include "self_update/manifest.h"

#include <fmt/format.h>

#include "base/hex.h"
#include "base/json.h"
#include "base/version.h"
#include "lib/freshness.h"

namespace vk::self_update {
namespace {

constexpr std::string_view kKind = "voskelin-launcher-v1";

Result<Manifest> read(std::string_view text) {
  VK_TRY_ASSIGN(auto value, json::parse(text));
  VK_TRY_ASSIGN(auto object, json::Object::of(value));
  // A field outside these four fails the whole manifest, so a launcher built before a new field
  // was added here refuses manifests that carry it.
  for (const auto& item : value.items()) {
    if (item.key() != "kind" && item.key() != "version" && item.key() != "archives" && item.key() != "expires") {
      return fail(fmt::format("JSON: unknown field \"{}\" in the launcher manifest", item.key()));
    }
  }
  Manifest manifest;
  VK_TRY_ASSIGN(auto kind, object.string("kind"));
  manifest.kind = std::move(kind);
  VK_TRY_ASSIGN(auto version, object.string("version"));
  manifest.version = std::move(version);
  VK_TRY_ASSIGN(auto archives, object.member("archives"));
  if (!archives.get().is_object()) return fail("JSON: \"archives\" must be an object");
  // Each system's value must be a string, but `verified` decodes only the digest of the platform
  // asked for; a malformed one for another system passes.
  for (const auto& item : archives.get().items()) {
    if (!item.value().is_string()) {
      return fail(fmt::format("JSON: \"archives.{}\" must be a string", item.key()));
    }
    manifest.archives.emplace(item.key(), item.value().get<std::string>());
  }
  if (object.find("expires")) {
    VK_TRY_ASSIGN(manifest.expires, object.string("expires"));
    if (!utc_seconds(manifest.expires)) return fail("JSON: \"expires\" must be a UTC time like 2027-02-01T00:00:00Z");
  }
  return manifest;
}

}  // namespace

std::string archive_name(std::string_view platform) { return fmt::format("voskelin-launcher-{}.zip", platform); }

Result<Manifest> verified(const ed25519::PublicKey& key, std::string_view signed_file, std::string_view platform) {
  return verified(std::vector<ed25519::PublicKey>{key}, signed_file, platform);
}

Result<Manifest> verified(const std::vector<ed25519::PublicKey>& keys, std::string_view signed_file,
                          std::string_view platform) {
  // The smallest size is the 64 signature bytes plus one byte of JSON; it also keeps the fixed
  // 64-byte span below within the file.
  if (signed_file.size() < 65 || signed_file.size() > kMaxSigned) return fail("Неверный размер подписи");
  auto signature = std::span(reinterpret_cast<const std::uint8_t*>(signed_file.data()), 64).first<64>();
  std::string_view message = signed_file.substr(64);
  std::optional<Error> refused;
  for (const auto& key : keys) {
    auto checked = ed25519::verify(key, signature, message);
    if (checked) {
      refused.reset();
      break;
    }
    if (!refused) refused = checked.error();
  }
  if (refused) return fail("Неверная подпись лаунчера", *refused);
  VK_TRY_ASSIGN(auto manifest, read(message));
  if (manifest.kind != kKind) return fail("Неизвестный формат обновления");
  // The parsed number is dropped, but the check matters: `handoff` dereferences the number of a
  // stored version without testing it again.
  VK_TRY(number(manifest.version));
  auto archive = manifest.archives.find(platform);
  if (archive == manifest.archives.end()) return fail("Нет версии для этой ОС");
  // Both cases of digits are accepted here; only lowercase ones can match the archive's digest.
  VK_TRY_ASSIGN(auto digest, hex::decode(archive->second));
  // 64 hexadecimal digits give 32 bytes. The decoded bytes are dropped too, as callers compare the
  // manifest's text with the archive's digest.
  if (digest.size() != 32) return fail("Ошибка контрольной суммы");
  return manifest;
}

std::string write(const Manifest& manifest) {
  json::Value value = json::Value::object();
  value["kind"] = manifest.kind;
  value["version"] = manifest.version;
  value["archives"] = json::Value::object();
  for (const auto& [system, digest] : manifest.archives) value["archives"][system] = digest;
  // No end is written as a missing field, which `read` turns back into an empty string.
  if (!manifest.expires.empty()) value["expires"] = manifest.expires;
  return json::write(value);
}

}  // namespace vk::self_update
