// What the launcher trusts beyond its built-in key: the key set reached through the release
// server's keys.signed, and per channel, platform and key the highest version accepted (the
// floor), both kept in the launcher's own folder so that an uninstall of the game keeps them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/signature.h"
#include "lib/freshness.h"

namespace vk {

// A key set of the chain: version 1 is the built-in key alone.
struct KeySet {
  std::uint64_t version = 1;
  std::vector<ed25519::PublicKey> keys;
  bool operator==(const KeySet&) const = default;
};

// A launcher follows at most this many steps of keys.signed in one go, and reads at most
// kMaxKeyChain bytes of it.
inline constexpr std::size_t kMaxKeySteps = 32;
inline constexpr std::size_t kMaxKeyChain = 1024 * 1024;
// A set holds 1 to this many keys.
inline constexpr std::size_t kMaxKeysInSet = 32;

// One step of keys.signed: the document {"version":N,"keys":[hex…],"expires":…} as signed, and
// its signatures, each with the public key that made it.
struct KeyStep {
  std::string document;
  std::vector<std::pair<ed25519::PublicKey, ed25519::Signature>> signatures;
};

// The steps of a keys.signed file, in order; fails when the framing is damaged.
Result<std::vector<KeyStep>> read_key_chain(std::string_view body);
// The file of `steps`.
std::string write_key_chain(const std::vector<KeyStep>& steps);
// The set a step's document names; fails with the reader's message.
Result<KeySet> read_key_document(std::string_view document, std::string* expires = nullptr);
// The document of `set` as a step signs it.
std::string write_key_document(const KeySet& set, std::string_view expires);

// The set reached from `held` by the steps of `body` after it: each step must be the next
// version, signed by a key of the set before it and by every key of its own set, and the last
// step followed must not have expired at `now`. At most kMaxKeySteps steps are followed; steps
// at or below `held` are passed over. Any fault refuses the whole file: "Неверный набор ключей"
// with the cause.
Result<KeySet> follow_keys(const KeySet& held, std::string_view body, SystemTime now);

// The launcher's trust, kept in `folder` (the launcher's folder).
class Trust {
 public:
  Trust(std::filesystem::path folder, ed25519::PublicKey built_in);

  // The stored set ("keys.json"), or the built-in key alone when none is stored. A damaged file
  // fails with the reader's message.
  Result<KeySet> keys() const;
  Result<void> store(const KeySet& set) const;

  // "Устаревший выпуск" ("floors.json") when `version` is below the highest version `key` signed that this
  // launcher accepted for the channel and platform; a key of its own floor starts a new one.
  Result<void> check_floor(std::string_view platform, std::string_view channel, const ed25519::PublicKey& key,
                           std::string_view version) const;
  // Raises that floor to `version` (never lowers it).
  Result<void> raise_floor(std::string_view platform, std::string_view channel, const ed25519::PublicKey& key,
                           std::string_view version) const;

 private:
  std::filesystem::path folder_;
  ed25519::PublicKey built_in_;
};

}  // namespace vk
