// keys.signed is a run of steps, each: the document's length (4 bytes, big-endian), the
// document, the number of signatures (1 byte), then per signature the public key (32 bytes) and
// the Ed25519 signature of the document (64 bytes).
#include "lib/trust.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/hex.h"
#include "base/json.h"
#include "base/version.h"
#include "os/lock.h"
#include "os/path_text.h"
#include "os/whole_file.h"

namespace vk {
namespace {

// Bounds both the document of one step in a chain and the stored keys.json.
constexpr std::size_t kMaxKeyDocument = 64 * 1024;
// The outer message of every refusal in follow_keys; the particular reason goes along as its
// cause.
constexpr const char* kBadChain = "Неверный набор ключей";

// A view of the same bytes, without a copy: it must not outlive the text.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool in(const std::vector<ed25519::PublicKey>& keys, const ed25519::PublicKey& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Reads "keys" for signed key documents and for keys.json alike, so both obey the same rules: 1 to
// kMaxKeysInSet keys, each 32 bytes in hexadecimal, none repeated. Repeats are looked for among
// the decoded keys, not their texts.
Result<std::vector<ed25519::PublicKey>> keys_of(const json::Object& object) {
  VK_TRY_ASSIGN(auto list, object.array("keys"));
  const json::Value& array = list.get();
  if (array.empty() || array.size() > kMaxKeysInSet) {
    return fail(fmt::format("JSON: keys: 1 to {} keys, found {}", kMaxKeysInSet, array.size()));
  }
  std::vector<ed25519::PublicKey> out;
  for (const json::Value& item : array) {
    if (!item.is_string()) return fail("JSON: keys: expected strings");
    auto bytes = hex::decode(item.get<std::string>());
    if (!bytes || bytes->size() != 32) return fail("JSON: keys: a key is not 64 hexadecimal digits");
    VK_TRY_ASSIGN(auto key, ed25519::public_key(*bytes));
    if (in(out, key)) return fail("JSON: keys: a key is given twice");
    out.push_back(key);
  }
  return out;
}

}  // namespace

Result<std::vector<KeyStep>> read_key_chain(std::string_view body) {
  if (body.size() > kMaxKeyChain) return fail(fmt::format("keys.signed is larger than {} bytes", kMaxKeyChain));
  std::vector<KeyStep> steps;
  // Cuts `count` bytes off the front of `body`, which the loop below also tests for its end. The
  // length is checked first, so a short body fails before anything is read past it. The pieces
  // point into the caller's buffer, which is why the document is copied into its step.
  auto take = [&](std::size_t count) -> Result<std::string_view> {
    if (body.size() < count) return fail("keys.signed ends inside a step");
    std::string_view piece = body.substr(0, count);
    body.remove_prefix(count);
    return piece;
  };
  if (body.empty()) return fail("keys.signed is empty");
  while (!body.empty()) {
    VK_TRY_ASSIGN(auto length_bytes, take(4));
    std::size_t length = 0;
    // Big-endian: the bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258. Reading them as unsigned char keeps
    // a byte above 127 from turning negative and spoiling the upper bits.
    for (unsigned char c : length_bytes) length = length << 8 | c;
    if (length == 0 || length > kMaxKeyDocument) return fail("keys.signed holds a step of a wrong size");
    KeyStep step;
    VK_TRY_ASSIGN(auto document, take(length));
    step.document = std::string(document);
    VK_TRY_ASSIGN(auto count_byte, take(1));
    const auto count = static_cast<unsigned char>(count_byte[0]);
    if (count == 0) return fail("keys.signed holds a step without a signature");
    for (unsigned i = 0; i < count; ++i) {
      // 96 is the 32 bytes of the key followed by the 64 of its signature.
      VK_TRY_ASSIGN(auto pair, take(96));
      std::pair<ed25519::PublicKey, ed25519::Signature> signature;
      std::copy_n(bytes_of(pair).begin(), 32, signature.first.begin());
      std::copy_n(bytes_of(pair).begin() + 32, 64, signature.second.begin());
      step.signatures.push_back(signature);
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

// The inverse of read_key_chain, without its checks. The signature count goes into a single byte,
// so the caller must give each step 1 to 255 signatures, and a document of 1 to kMaxKeyDocument
// bytes, for the result to be readable again.
std::string write_key_chain(const std::vector<KeyStep>& steps) {
  std::string out;
  for (const KeyStep& step : steps) {
    const auto length = static_cast<std::uint32_t>(step.document.size());
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift & 0xff);
    out += step.document;
    out += static_cast<char>(step.signatures.size());
    for (const auto& [key, signature] : step.signatures) {
      out.append(key.begin(), key.end());
      out.append(signature.begin(), signature.end());
    }
  }
  return out;
}

// Checks the form of one step's document, not its signatures, nor whether its time has passed;
// follow_keys does both. Version 1 belongs to the built-in set that Trust::keys returns, so steps
// begin at 2.
Result<KeySet> read_key_document(std::string_view document, std::string* expires) {
  VK_TRY_ASSIGN(auto value, json::parse(document));
  VK_TRY_ASSIGN(auto object, json::Object::of(value));
  KeySet set;
  VK_TRY_ASSIGN(set.version, object.u64("version"));
  if (set.version < 2) return fail("JSON: version: a step starts at version 2");
  VK_TRY_ASSIGN(set.keys, keys_of(object));
  std::string until;
  if (object.find("expires")) {
    VK_TRY_ASSIGN(until, object.string("expires"));
    if (!utc_seconds(until)) return fail("JSON: expires: not a UTC time like 2027-02-01T00:00:00Z");
  }
  // Reached only on success; a document without "expires" sets the caller's string to empty.
  if (expires) *expires = until;
  return set;
}

std::string write_key_document(const KeySet& set, std::string_view expires) {
  std::string out = fmt::format("{{\"version\":{},\"keys\":[", set.version);
  for (std::size_t i = 0; i < set.keys.size(); ++i) out += (i ? ",\"" : "\"") + hex::encode(set.keys[i]) + '"';
  out += ']';
  if (!expires.empty()) out += ",\"expires\":" + json::quote(expires);
  return out + '}';
}

// Walks the chain from `held` one version at a time, each accepted set vouching for the next.
// Holding version 3 with steps 2, 3, 4 and 5 in the body, it passes over 2 and 3 and follows 4 and
// 5. One bad step refuses the whole chain, and nothing is stored here: the caller gets the set
// reached.
Result<KeySet> follow_keys(const KeySet& held, std::string_view body, SystemTime now) {
  auto refused = [](const Error& cause) { return fail(kBadChain, cause); };
  auto steps = read_key_chain(body);
  if (!steps) return refused(steps.error());
  KeySet reached = held;
  std::string last_expires;
  std::size_t followed = 0;
  for (const KeyStep& step : *steps) {
    std::string expires;
    auto set = read_key_document(step.document, &expires);
    if (!set) return refused(set.error());
    // Steps up to the version held change nothing, so their signatures are not checked, though
    // their documents must still parse.
    if (set->version <= reached.version) continue;
    // A gap is refused because the set that should vouch for this step is unknown: from version 2,
    // step 4 cannot be checked without step 3.
    if (set->version != reached.version + 1) {
      return refused(Error(fmt::format("step {} follows version {}", set->version, reached.version)));
    }
    // Reaching the limit ends the walk with the set reached so far, instead of refusing the chain.
    if (followed == kMaxKeySteps) break;
    // Every signature must hold, by a key of the old set or of the new one; both must be there.
    bool by_old = false;
    std::vector<ed25519::PublicKey> signers;
    for (const auto& [key, signature] : step.signatures) {
      if (!in(reached.keys, key) && !in(set->keys, key)) {
        return refused(Error(fmt::format("step {} is signed by a key of neither set", set->version)));
      }
      if (auto checked = ed25519::verify(key, signature, step.document); !checked) {
        return refused(Error(fmt::format("step {}: a signature does not hold", set->version), checked.error()));
      }
      // One signer from the old set is enough, and a key that is in both sets counts for both.
      by_old = by_old || in(reached.keys, key);
      signers.push_back(key);
    }
    if (!by_old) return refused(Error(fmt::format("step {} is not signed by a key of the set before", set->version)));
    // Each key of the new set must have signed too, which shows that its private half exists and
    // is in use. Going from {A} to {B} thus takes signatures by A and by B; going from {A} to {A,
    // B} takes the same two.
    for (const auto& key : set->keys) {
      if (!in(signers, key)) {
        return refused(Error(fmt::format("step {} is not signed by its new key {}", set->version, hex::encode(key))));
      }
    }
    reached = std::move(*set);
    last_expires = expires;
    ++followed;
  }
  // Only the last step followed has to be unexpired, so earlier ones may have lapsed. When no step
  // was followed, the held set is returned whatever the time.
  if (followed > 0) {
    if (auto fresh = check_fresh(last_expires, now); !fresh) return refused(fresh.error());
  }
  return reached;
}

Trust::Trust(std::filesystem::path folder, ed25519::PublicKey built_in)
    : folder_(std::move(folder)), built_in_(built_in) {}

// Before any set is stored, the built-in key alone stands as version 1. Once keys.json exists it
// replaces that key entirely, and a damaged file is an error, not a return to the built-in key.
// symlink_status does not follow links, so a dangling link counts as present.
Result<KeySet> Trust::keys() const {
  const auto path = folder_ / "keys.json";
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return KeySet{1, {built_in_}};
  VK_TRY_ASSIGN(auto text, os::read_file(path, kMaxKeyDocument));
  VK_TRY_ASSIGN(auto value, json::parse(text));
  VK_TRY_ASSIGN(auto object, json::Object::of(value));
  KeySet set;
  VK_TRY_ASSIGN(set.version, object.u64("version"));
  VK_TRY_ASSIGN(set.keys, keys_of(object));
  return set;
}

// Saves the set without its signatures and without comparing versions, so it must already have
// been accepted, as by follow_keys.
Result<void> Trust::store(const KeySet& set) const {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return fail("cannot create " + os::path_text(folder_) + ": " + ec.message());
  json::Value value = json::Value::object();
  value["version"] = set.version;
  value["keys"] = json::Value::array();
  for (const auto& key : set.keys) value["keys"].push_back(hex::encode(key));
  return os::save(folder_ / "keys.json", json::write(value));
}

namespace {

// Floors are kept as an object per "channel-platform" target, mapping a key in hexadecimal to a
// version text. A missing file means no floors yet; a damaged one is an error, so that it does not
// silently lift them.
Result<json::Value> read_floors(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return json::Value::object();
  VK_TRY_ASSIGN(auto text, os::read_file(path, kMaxKeyChain));
  VK_TRY_ASSIGN(auto value, json::parse(text));
  if (!value.is_object()) return fail("JSON: " + os::path_text(path.filename()) + ": expected an object");
  return value;
}

// The floor of `key` for a target in `floors`, or nullopt.
Result<std::optional<VersionNumber>> floor_of(const json::Value& floors, const std::string& target,
                                        const std::string& key) {
  // A missing target or key, or a value of the wrong type, means no floor, while a text that is
  // not a version is an error.
  VK_TRY_ASSIGN(auto all, json::Object::of(floors));
  const json::Value* one = all.find(target);
  if (one == nullptr || !one->is_object()) return std::optional<VersionNumber>();
  VK_TRY_ASSIGN(auto of_target, json::Object::of(*one));
  const json::Value* version = of_target.find(key);
  if (version == nullptr || !version->is_string()) return std::optional<VersionNumber>();
  VK_TRY_ASSIGN(auto parsed, number(version->get<std::string>()));
  return std::optional<VersionNumber>(parsed);
}

}  // namespace

// A floor holds for one target and one key, so versions installed under another key do not count.
// With a floor of 1.2.0, 1.1.9 is refused, while 1.2.0 itself passes and can be installed again.
Result<void> Trust::check_floor(std::string_view platform, std::string_view channel, const ed25519::PublicKey& key,
                                std::string_view version) const {
  VK_TRY_ASSIGN(auto floors, read_floors(folder_ / "floors.json"));
  const std::string target = fmt::format("{}-{}", channel, platform);
  const std::string hex_key = hex::encode(key);
  VK_TRY_ASSIGN(auto floor, floor_of(floors, target, hex_key));
  VK_TRY_ASSIGN(auto offered, number(version));
  if (floor && offered < *floor) {
    // floor_of found the floor's text there: a version number, so printable as it stands.
    return fail(fmt::format("Устаревший выпуск: на сервере {}, уже была установлена {}", version,
                            floors[target][hex_key].get<std::string>()));
  }
  return {};
}

Result<void> Trust::raise_floor(std::string_view platform, std::string_view channel, const ed25519::PublicKey& key,
                                std::string_view version) const {
  const auto path = folder_ / "floors.json";
  std::error_code ec;
  // The folder has to exist before the lock, whose file lies inside it.
  std::filesystem::create_directories(folder_, ec);
  if (ec) return fail("cannot create " + os::path_text(folder_) + ": " + ec.message());
  // Installs of the two channels may raise their floors at once: each reads, changes and saves
  // the whole file under this lock, so that neither undoes the other's raise.
  VK_TRY_ASSIGN(auto held, os::lock_waiting(folder_ / "floors.lock"));
  VK_TRY_ASSIGN(auto floors, read_floors(path));
  const std::string target = fmt::format("{}-{}", channel, platform);
  const std::string hex_key = hex::encode(key);
  VK_TRY_ASSIGN(auto floor, floor_of(floors, target, hex_key));
  VK_TRY_ASSIGN(auto offered, number(version));
  // A floor only goes up: at 1.2.0, offering 1.1.0 or 1.2.0 succeeds without a write, and 1.3.0
  // goes on to be saved.
  if (floor && !(*floor < offered)) return {};
  // floor_of takes a target that is absent or not an object as having no floor; here it becomes an
  // empty object so that the key can be added.
  if (!floors[target].is_object()) floors[target] = json::Value::object();
  floors[target][hex_key] = std::string(version);
  return os::save(path, json::write(floors));
}

}  // namespace vk
