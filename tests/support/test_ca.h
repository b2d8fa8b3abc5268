// A certificate authority of the test's own, made with openssl in a folder: a server
// certificate for 127.0.0.1 that it signed, and one that nobody signed. Test builds of the
// launcher trust it when VOSKELIN_TEST_CA names its certificate, never the system's store.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/http_server.h"

namespace vk::test {

class TestCa {
 public:
  // Makes the authority and both server certificates in `folder`; fails the test on error.
  explicit TestCa(const std::filesystem::path& folder);

  // The authority's certificate (PEM), the value of VOSKELIN_TEST_CA.
  const std::filesystem::path& authority() const { return authority_; }
  // For "127.0.0.1" and "localhost", signed by the authority.
  const Tls& server() const { return server_; }
  // For "127.0.0.1", signed by itself: trusted by no one.
  const Tls& untrusted() const { return untrusted_; }

 private:
  std::filesystem::path authority_;
  Tls server_;
  Tls untrusted_;
};

// Sets VOSKELIN_TEST_CA in this process while it lives (and restores what was there).
class TrustedCa {
 public:
  explicit TrustedCa(const TestCa& ca);
  ~TrustedCa();
  TrustedCa(const TrustedCa&) = delete;
  TrustedCa& operator=(const TrustedCa&) = delete;

 private:
  std::optional<std::string> before_;
};

}  // namespace vk::test
