// `voskelin-release catalog` and `publish` as real processes.
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/hex.h"
#include "base/signature.h"
#include "lib/catalog.h"
#include "lib/release.h"
#include "tests/support/release_builder.h"
#include "tests/support/subprocess.h"
#include "tests/support/splitmix.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> command(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VK_RELEASE_TOOL, name};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

class ReleaseCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_game(dir / "game", {{"voskelin.x86_64", test::splitmix(9, 3'000'000)},
                                   {"data/a.pak", "level one"}});
  }
  std::vector<std::string> build_args(const std::string& pub) const {
    return {"--platform", "linux", "--channel", "beta", "--version", "2.0.1", "--title", "Зима",
            "--notes", "Снег", (dir / "game").string(), (dir / pub).string()};
  }
  test::TempDir dir;
};

TEST_F(ReleaseCommands, CatalogPrintsTheDocumentAndWritesTheObjects) {
  auto r = test::run(command("catalog", build_args("pub")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // not a terminal: no progress
  ASSERT_TRUE(r.out.ends_with("\n"));
  auto release = Release::read(r.out);
  ASSERT_TRUE(release) << release.error().text();
  EXPECT_TRUE(release->validate("linux", "beta"));
  EXPECT_EQ(release->write() + "\n", r.out);
  EXPECT_EQ(release->title, "Зима");
  EXPECT_EQ(release->notes, "Снег");
  EXPECT_EQ(release->version, "2.0.1");
  for (const Asset& asset : release->files) {
    for (const Chunk& object : asset.objects) {
      EXPECT_EQ(digest(test::read_file(dir / "pub/objects" / object.hash)), object.hash);
    }
  }
  // The library gives the same document.
  auto direct = catalog(dir / "game", dir / "pub2", "linux", "beta", "2.0.1", "Зима", "Снег");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->write() + "\n", r.out);
  EXPECT_FALSE(fs::exists(dir / "pub/beta-linux.signed"));
}

TEST_F(ReleaseCommands, PublishWritesTheSignedDocument) {
  auto keygen = test::run(command("keygen", {"--out", (dir / "secret.key").string()}));
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  auto public_bytes = hex::decode(keygen.out.substr(0, 64));
  ASSERT_TRUE(public_bytes);
  auto key = ed25519::public_key(*public_bytes);
  ASSERT_TRUE(key);

  std::vector<std::string> args = {"--key", (dir / "secret.key").string()};
  for (const auto& a : build_args("pub")) args.push_back(a);
  auto r = test::run(command("publish", args));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string body = test::read_file(dir / "pub/beta-linux.signed");
  ASSERT_GT(body.size(), 64u);
  std::string document = body.substr(64);
  EXPECT_EQ(document + "\n", r.out);
  std::span<const std::uint8_t, 64> signature(reinterpret_cast<const std::uint8_t*>(body.data()), 64);
  EXPECT_TRUE(ed25519::verify(*key, signature, document));
  EXPECT_FALSE(r.out.find(test::read_file(dir / "secret.key").substr(0, 128)) != std::string::npos);
}

TEST_F(ReleaseCommands, Failures) {
  test::write_file(dir / "bad.key", "not a key\n");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int status;
    std::string err;
  } cases[] = {
      {"publication folder inside the game",
       command("catalog", {"--platform", "linux", "--channel", "beta", "--version", "2.0.1",
                           (dir / "game").string(), (dir / "game/pub").string()}),
       1, "Каталог публикации внутри игры\n"},
      {"unknown channel",
       command("catalog", {"--platform", "linux", "--channel", "nightly", "--version", "2.0.1",
                           (dir / "game").string(), (dir / "pub-nightly").string()}),
       1, "Не тот канал или платформа\n"},
      {"missing version", command("catalog", {"--platform", "linux", "--channel", "beta", "g", "p"}), 2,
       "usage: voskelin-release catalog --platform P --channel C --version V [--title T] "
       "[--notes N] GAME_DIR PUB_DIR\n"},
      {"publish without a key",
       command("publish", {"--platform", "linux", "--channel", "beta", "--version", "1.0.0", "g", "p"}), 2,
       "usage: voskelin-release publish --key FILE --platform P --channel C --version V "
       "[--title T] [--notes N] GAME_DIR PUB_DIR\n"},
      {"one folder only",
       command("catalog", {"--platform", "linux", "--channel", "beta", "--version", "1.0.0", "g"}), 2,
       "usage: voskelin-release catalog --platform P --channel C --version V [--title T] "
       "[--notes N] GAME_DIR PUB_DIR\n"},
      {"bad key file",
       command("publish", {"--key", (dir / "bad.key").string(), "--platform", "linux", "--channel",
                           "beta", "--version", "1.0.0", (dir / "game").string(), (dir / "pub").string()}),
       1, "the secret key " + (dir / "bad.key").string() + " is not 128 hexadecimal digits\n"},
  };
  for (const auto& c : cases) {
    auto r = test::run(c.argv);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir / "pub")) << "a bad key must stop publish before the game is read";
}

// On a terminal the tool shows its progress on stderr; `script` gives it one.
TEST_F(ReleaseCommands, ShowsProgressOnATerminal) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) to provide a terminal";
  std::string line = std::string(VK_RELEASE_TOOL) + " catalog";
  for (const auto& a : build_args("pub")) line += " '" + a + "'";
  line += " 2>" + (dir / "progress.txt").string() + " >/dev/null";
  auto r = test::run({"/usr/bin/script", "-qec", line, "/dev/null"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string progress = test::read_file(dir / "progress.txt");
  EXPECT_EQ(progress, "") << "stderr was redirected to a file, not a terminal";

  line = std::string(VK_RELEASE_TOOL) + " catalog";
  for (const auto& a : build_args("pub3")) line += " '" + a + "'";
  line += " >/dev/null";
  r = test::run({"/usr/bin/script", "-qec", line, "/dev/null"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("3.0 MB / 3.0 MB"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/s"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vk
