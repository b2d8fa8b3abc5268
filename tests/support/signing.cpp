#include "tests/support/signing.h"

#include <cstdlib>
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

std::string sign_document(const TestKey& key, std::string_view document) {
  auto signature = ed25519::sign(key.secret_key, document);
  std::string out(reinterpret_cast<const char*>(signature.data()), signature.size());
  out += document;
  return out;
}

}  // namespace vk::test
