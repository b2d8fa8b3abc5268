/*
 * Puts libsodium's Ed25519 calls behind fixed-size key and signature types. Raw bytes become keys
 * through public_key() and secret_key(), which check them first; generate() makes a fresh pair,
 * and sign() and verify() work on the results.
 */
#include "base/signature.h"

#include <sodium.h>

#include <algorithm>

namespace vk::ed25519 {
namespace {

// The static makes the library start once, even with several threads; sodium_init() gives 1 when
// it had already started, hence >= 0.
bool ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

const auto* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<PublicKey> public_key(std::span<const std::uint8_t> bytes) {
  if (!ready()) return fail("signature library could not start");
  if (bytes.size() != 32) return fail("Ed25519 public key must be 32 bytes");
  // The length is checked first because this call reads 32 bytes whatever the span holds.
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1) {
    return fail("invalid Ed25519 public key: not a valid curve point of prime order");
  }
  PublicKey key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

Result<SecretKey> secret_key(std::span<const std::uint8_t> bytes) {
  if (!ready()) return fail("signature library could not start");
  if (bytes.size() != 64) return fail("Ed25519 secret key must be 64 bytes");
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char expanded[crypto_sign_SECRETKEYBYTES];
  // Derives the pair again from the seed, the first 32 bytes, to compare its public half with
  // bytes 32 to 63.
  crypto_sign_seed_keypair(public_key, expanded, bytes.data());
  bool same = sodium_memcmp(public_key, bytes.data() + 32, 32) == 0;
  // Wiped before either return, since it holds a copy of the seed.
  sodium_memzero(expanded, sizeof expanded);
  if (!same) return fail("Ed25519 secret key does not match its public half");
  SecretKey key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

Result<void> verify(const PublicKey& key, std::span<const std::uint8_t, 64> signature,
                    std::string_view message) {
  if (!ready()) return fail("signature library could not start");
  if (crypto_sign_verify_detached(signature.data(), bytes_of(message), message.size(), key.data()) != 0) {
    return fail("signature error: verification equation was not satisfied");
  }
  return {};
}

Result<std::pair<PublicKey, SecretKey>> generate() {
  if (!ready()) return fail("signature library could not start");
  std::pair<PublicKey, SecretKey> pair;
  if (crypto_sign_keypair(pair.first.data(), pair.second.data()) != 0) {
    return fail("could not generate a key pair");
  }
  return pair;
}

Signature sign(const SecretKey& key, std::string_view message) {
  ready();
  Signature signature;
  // The null skips the length output: a detached signature is always 64 bytes.
  crypto_sign_detached(signature.data(), nullptr, bytes_of(message), message.size(), key.data());
  return signature;
}

PublicKey public_of(const SecretKey& key) {
  PublicKey out;
  // Copies the stored half without deriving it, so it relies on a key whose halves match.
  std::copy(key.begin() + 32, key.end(), out.begin());
  return out;
}

}  // namespace vk::ed25519
