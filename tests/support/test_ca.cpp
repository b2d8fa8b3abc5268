#include "tests/support/test_ca.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace vk::test {

namespace fs = std::filesystem;

namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto made = run(argv);
  EXPECT_EQ(made.status, 0) << made.err;
}

// A new P-256 key and a request (or, with `self_signed`, a certificate) for `subject`.
void key_and(const fs::path& key, const fs::path& out, const std::string& subject, bool self_signed,
             const std::vector<std::string>& extensions) {
  std::vector<std::string> args = {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                   "-subj", subject, "-keyout", key.string(), "-out", out.string()};
  if (self_signed) args.insert(args.end(), {"-x509", "-days", "2"});
  for (const auto& extension : extensions) args.insert(args.end(), {"-addext", extension});
  openssl(args);
}

}  // namespace

TestCa::TestCa(const fs::path& folder) : authority_(folder / "ca.pem") {
  fs::create_directories(folder);
  key_and(folder / "ca.key", authority_, "/CN=Voskelin test authority", true,
          {"basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"});
  server_ = {folder / "server.pem", folder / "server.key"};
  key_and(server_.key, folder / "server.csr", "/CN=127.0.0.1", false, {});
  write_file(folder / "server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
  openssl({"x509", "-req", "-in", (folder / "server.csr").string(), "-CA", authority_.string(), "-CAkey",
           (folder / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile", (folder / "server.ext").string(),
           "-out", server_.certificate.string()});
  untrusted_ = {folder / "untrusted.pem", folder / "untrusted.key"};
  key_and(untrusted_.key, untrusted_.certificate, "/CN=127.0.0.1", true, {"subjectAltName=IP:127.0.0.1"});
}

TrustedCa::TrustedCa(const TestCa& ca) {
  if (const char* value = std::getenv("VOSKELIN_TEST_CA")) before_ = value;
  ::setenv("VOSKELIN_TEST_CA", ca.authority().c_str(), 1);
}

TrustedCa::~TrustedCa() {
  if (before_) {
    ::setenv("VOSKELIN_TEST_CA", before_->c_str(), 1);
  } else {
    ::unsetenv("VOSKELIN_TEST_CA");
  }
}

}  // namespace vk::test
