// Signed documents for tests: a fresh Ed25519 key pair and the 64-byte signature + bytes form.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "base/signature.h"

namespace vk::test {

struct TestKey {
  ed25519::PublicKey public_key;
  ed25519::SecretKey secret_key;
  std::string public_hex() const;  // 64 lowercase hexadecimal digits
};

// A new key pair; aborts the test program when the random source fails.
TestKey make_key();

// The key pair of a key file written by `voskelin-release keygen`; aborts the test program when
// the file is no such key.
TestKey read_key(const std::filesystem::path& path);

// The 64-byte signature of `document` by `key`, followed by `document`.
std::string sign_document(const TestKey& key, std::string_view document);

}  // namespace vk::test
