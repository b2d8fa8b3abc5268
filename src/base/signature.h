// Ed25519 (RFC 8032) in strict mode: small-order keys and R values and a non-canonical S are
// refused. The only code that talks to libsodium.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace vk::ed25519 {

using PublicKey = std::array<std::uint8_t, 32>;
using SecretKey = std::array<std::uint8_t, 64>;  // seed followed by the public key
using Signature = std::array<std::uint8_t, 64>;

// Fails with the verifier's message when the 32 bytes are not a usable public key.
Result<PublicKey> public_key(std::span<const std::uint8_t> bytes);

// A secret key from its 64 bytes; fails unless they are a seed followed by that seed's public key.
Result<SecretKey> secret_key(std::span<const std::uint8_t> bytes);

// Success when `signature` is a valid signature of exactly `message` by `key`; otherwise the
// verifier's message.
Result<void> verify(const PublicKey& key, std::span<const std::uint8_t, 64> signature,
                    std::string_view message);

// A new key pair from the operating system's random source.
Result<std::pair<PublicKey, SecretKey>> generate();
Signature sign(const SecretKey& key, std::string_view message);
// The public half of a secret key.
PublicKey public_of(const SecretKey& key);

}  // namespace vk::ed25519
