/*
 * Makes or loads an Ed25519 key pair and signs documents with it. Both ways to get a key abort the
 * program on failure, so callers have no error to check.
 */
#include "tests/support/signing.h"

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "base/hex.h"

namespace vk::test {

std::string TestKey::public_hex() const { return hex::encode(public_key); }

TestKey make_key() {
  auto pair = ed25519::generate();
  if (!pair) {
    std::cerr << "make_key: " << pair.error().text() << '\n';
    std::abort();
  }
  return {pair->first, pair->second};
}

TestKey read_key(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string digits;
  std::getline(in, digits);
  auto bytes = hex::decode(digits);
  // A failed decode is turned into a failed key, so the one check below covers both.
  auto key = bytes ? ed25519::secret_key(*bytes) : Result<ed25519::SecretKey>(fail("not hexadecimal"));
  if (!key) {
    std::cerr << "read_key: " << path << ": " << key.error().text() << '\n';
    std::abort();
  }
  // The file holds only the secret key; the public one is derived from it.
  return {ed25519::public_of(*key), *key};
}

std::string sign_document(const TestKey& key, std::string_view document) {
  auto signature = ed25519::sign(key.secret_key, document);
  std::string out(reinterpret_cast<const char*>(signature.data()), signature.size());
  out += document;
  return out;
}

}  // namespace vk::test
