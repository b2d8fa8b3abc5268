// The Windows voskelin-release under Wine: a key, a game published and verified, that release
// installed by the Windows ctl; and its verification as strict as the launcher's.
#include <gtest/gtest.h>

#include "base/json.h"
#include "lib/release.h"
#include "tests/support/publisher.h"
#include "tests/support/release_server.h"
#include "tests/support/signing.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/wine/wine.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// voskelin-release.exe with `args`, its output with "\n" line ends.
test::Finished release_tool(const std::vector<std::string>& args) {
  // Both streams are folded to "\n" here, so the tests can compare whole messages and count
  // characters; the exit status is passed on as it came.
  test::Finished done = test::run(test::under_wine("src/tools/voskelin-release.exe", args));
  done.out = test::unix_lines(done.out);
  done.err = test::unix_lines(done.err);
  return done;
}

// Each step feeds on the one before: the key file signs the publication, the printed key checks
// it, and the published folder is what the ctl installs from. ASSERT guards the results that later
// steps cannot do without, EXPECT the rest.
TEST(WineRelease, PublishesAGameThatTheWindowsCtlInstalls) {
  test::TempDir dir;
  auto keygen = release_tool({"keygen", "--out", test::windows_path(dir / "release.key")});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  // 64 hex digits of the 32-byte public key and one line end. The count holds only because
  // release_tool has already dropped the "\r"; the substr then leaves the line end out of the key.
  ASSERT_EQ(keygen.out.size(), 65u) << keygen.out;
  const std::string key = keygen.out.substr(0, 64);

  // A real Windows program, a larger file and an empty one, so that a file with no bytes must also
  // survive publishing and installing.
  const test::Files game = {{"voskelin.exe", test::read_file(test::windows_program("tests/voskelin_test_game.exe"))},
                            {"data/world.pak", test::noise(1, 300'000)},
                            {"data/empty", ""}};
  for (const auto& [path, bytes] : game) test::write_file(dir / "game" / path, bytes);
  auto published = release_tool({"publish", "--key", test::windows_path(dir / "release.key"), "--platform",
                                 "windows", "--channel", "stable", "--version", "1.0.0", "--json",
                                 test::windows_path(dir / "game"), test::windows_path(dir / "pub")});
  ASSERT_EQ(published.status, 0) << published.err;
  // With --json the release document comes on stdout; it is parsed here and saved below for
  // validate.
  auto document = Release::read(published.out);
  ASSERT_TRUE(document.has_value()) << published.out;
  EXPECT_EQ(document->platform, "windows");
  EXPECT_EQ(document->files.size(), game.size());

  // The signed document is named by channel and platform. verify takes the public key in hex,
  // where publish took the key file.
  const std::string signed_doc = test::windows_path(dir / "pub" / "stable-windows.signed");
  auto verified = release_tool({"verify", "--key", key, "--platform", "windows", "--channel", "stable", signed_doc});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, "Документ в порядке\n");
  // validate reads the bare document, so it is given no key.
  test::write_file(dir / "stable.json", published.out);
  auto validated = release_tool({"validate", "--platform", "windows", "--channel", "stable",
                                 test::windows_path(dir / "stable.json")});
  EXPECT_EQ(validated.status, 0) << validated.err;
  EXPECT_EQ(validated.out, "Документ в порядке\n");

  // What the Windows tool wrote is what the Windows ctl installs.
  test::ReleaseServer server(dir / "pub");
  // The server must outlive this run, as the ctl fetches from its base address.
  auto installed = test::run(test::under_wine("tests/voskelin-test-ctl.exe",
                                              {test::windows_path(dir / "data"), server.base(), key, "apply", "stable"}));
  ASSERT_EQ(installed.status, 0) << installed.err;
  for (const auto& [path, bytes] : game) {
    EXPECT_EQ(test::read_file(dir / "data/games/stable/1.0.0" / path), bytes) << path;
  }
}

// The signature check of verify is the launcher's strict one: a non-canonical S, an R of small
// order, a public key of small order and any changed byte are refused.
TEST(WineRelease, VerifyRefusesWhatStrictEd25519Refuses) {
  test::TempDir dir;
  const test::TestKey key = test::make_key();
  test::Publisher pub(dir / "server", "windows");
  const std::string document = pub.publish("1.0.0", {{"voskelin.exe", "game"}}).write();
  // The signature's 64 bytes come first, R in bytes 0 to 31 and S in 32 to 63, then the document;
  // the cases below are built on this layout.
  const std::string good = test::sign_document(key, document);
  // S + L, the group's order: the same signature with a non-canonical S.
  std::string non_canonical = good;
  static const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds byte by byte from the lowest, as both numbers are little-endian: 0x20 + 0xed = 0x10d
  // stores 0x0d and carries 1. S is below L, so the sum fits in 32 bytes and no carry is lost. The
  // cast to uint8_t keeps bytes from 0x80 up from being sign-extended.
  for (unsigned i = 0, carry = 0; i < 32; ++i) {
    unsigned sum = static_cast<std::uint8_t>(non_canonical[32 + i]) + order[i] + carry;
    non_canonical[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  // One bit of R changes; S and the document stay as signed.
  std::string flipped = good;
  flipped[3] = static_cast<char>(flipped[3] ^ 1);
  // The hex form of byte 1 and 31 zero bytes, the encoding of the neutral point. With this key,
  // the same R and S = 0, the plain signature equation holds for any document, so only the
  // small-order check can refuse it.
  const std::string small_order_key = "01" + std::string(62, '0');

  struct Case {
    const char* name;
    std::string body;
    std::string key;
    int status;
    std::string err;  // the start of stderr
  } cases[] = {
      {"good", good, key.public_hex(), 0, ""},
      {"non-canonical S", non_canonical, key.public_hex(), 1, "Неверная подпись обновления"},
      {"small-order R", "\x01" + std::string(63, '\0') + document, key.public_hex(), 1,
       "Неверная подпись обновления"},
      {"changed signature byte", flipped, key.public_hex(), 1, "Неверная подпись обновления"},
      {"another key", test::sign_document(test::make_key(), document), key.public_hex(), 1,
       "Неверная подпись обновления"},
      {"small-order public key", "\x01" + std::string(63, '\0') + document, small_order_key, 1,
       "invalid Ed25519 public key: not a valid curve point of prime order"},
  };
  for (const Case& c : cases) {
    test::write_file(dir / "doc.signed", c.body);
    auto done = release_tool({"verify", "--key", c.key, "--platform", "windows", "--channel", "stable",
                              test::windows_path(dir / "doc.signed")});
    EXPECT_EQ(done.status, c.status) << c.name << ": " << done.err;
    // Only the start is compared, so text after the expected message doesn't matter, and an empty
    // err accepts any stderr.
    EXPECT_EQ(done.err.substr(0, c.err.size()), c.err) << c.name << ": " << done.err;
  }
}

}  // namespace
}  // namespace vk
