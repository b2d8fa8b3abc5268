/*
 * Computes SHA-256 through OpenSSL's EVP interface, in pieces with a Sha256 object or in one call
 * with digest(). The constructor and each finish leave the context initialized, so update() can
 * follow either at once. A failing OpenSSL call in the hashing steps aborts the process, so
 * callers have no error to handle.
 */
#include "base/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/hex.h"

namespace vk {
namespace {

EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// Allocation failure of a digest context leaves nothing sensible to do.
void check(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) std::abort();
  check(EVP_DigestInit_ex(ctx(context_), EVP_sha256(), nullptr));
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx(context_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  check(EVP_DigestUpdate(ctx(context_), bytes.data(), bytes.size()));
}

void Sha256::update(std::string_view bytes) {
  check(EVP_DigestUpdate(ctx(context_), bytes.data(), bytes.size()));
}

std::array<std::uint8_t, 32> Sha256::finish_raw() {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(ctx(context_), out.data(), &length));
  // After the final step OpenSSL takes no more data until the context is initialized again.
  check(EVP_DigestInit_ex(ctx(context_), EVP_sha256(), nullptr));
  return out;
}

std::string Sha256::finish() { return hex::encode(finish_raw()); }

std::string digest(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr));
  return hex::encode(out);
}

std::string digest(std::string_view bytes) {
  return digest(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace vk
