// `voskelin-release validate` as a real process.
#include <gtest/gtest.h>

#include "base/digest.h"
#include "lib/platform.h"
#include "lib/release.h"
#include "tests/support/signing.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

// Runs validate, and in one test sign and verify too, on documents written by the test, and
// compares exit status, output and error text. game builds a document with one file that passes,
// and the tests then spoil a copy or the arguments in a single respect, so that each refusal has
// one cause. A refused document ends with status 1 and wrong usage with status 2. game needs a
// platform for which binary has a name, and it reads r.platform because the parameter has been
// moved from by then.
Release game(std::string platform, std::string channel) {
  std::string h = digest(std::string_view("x"));
  Release r{std::move(platform), std::move(channel), "1.4.0", "", "", {}};
  r.files.push_back({*binary(r.platform), h, {{1, h}}, {{1, h}}, 1});
  return r;
}

TEST(ValidateCommand, AnswersOkOrTheErrorLine) {
  test::TempDir dir;
  test::write_file(dir / "linux.json", game("linux", "stable").write());
  // Written as text because a Release has one platform field and so can't express a repeated key.
  test::write_file(dir / "dup.json", R"({"platform":"linux","platform":"linux"})");
  Release bad_path = game("linux", "beta");
  // The empty part between the two slashes makes the path invalid. The document is otherwise a
  // proper beta one and is validated as beta, so the channel can't be what fails.
  bad_path.files.push_back({"a//b", bad_path.files[0].hash, {}, {}, 0});
  test::write_file(dir / "path.json", bad_path.write());
  struct Case {
    // What follows "validate" on the command line. The second case puts the file first, since
    // options and the file may come in any order.
    std::vector<std::string> args;
    int status;
    // Compared in full and not by a part, so an extra line on either stream fails the case.
    std::string out, err;
  } cases[] = {
      {{"--platform", "linux", "--channel", "stable", (dir / "linux.json").string()}, 0, "Документ в порядке\n", ""},
      {{(dir / "linux.json").string(), "--channel", "stable", "--platform", "linux"}, 0, "Документ в порядке\n", ""},
      {{"--platform", "windows", "--channel", "stable", (dir / "linux.json").string()}, 1, "",
       "Не тот канал или платформа: документ для --platform linux --channel stable\n"},
      {{"--platform", "linux", "--channel", "stabel", (dir / "linux.json").string()}, 1, "",
       "Не тот канал или платформа: неизвестный канал \"stabel\": есть stable и beta\n"},
      {{"--platform", "linux", "--channel", "beta", (dir / "path.json").string()}, 1, "", "Недопустимый путь\n"},
      {{"--platform", "linux", "--channel", "stable", (dir / "dup.json").string()}, 1, "",
       "JSON: duplicate key \"platform\" in the object at the top level\n"},
      {{"--platform", "linux", "--channel", "stable", (dir / "none.json").string()}, 1, "",
       "open " + (dir / "none.json").string() + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {VK_RELEASE_TOOL, "validate"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = test::run(argv);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
}

// A file and a folder of the same name, in any letters: the document is refused wherever it
// is read, since staging the one would remove the other.
TEST(ValidateCommand, ValidateSignAndVerifyRefuseAFileThatIsAlsoAFolder) {
  test::TempDir dir;
  const auto key_file = (dir / "release.key").string();
  ASSERT_EQ(test::run({VK_RELEASE_TOOL, "keygen", "--out", key_file}).status, 0);
  const test::TestKey key = test::read_key(key_file);
  // The last pair lists the deeper path first: a/b/c makes a/b a folder, then A/B claims the same
  // name as a file. A check that only looked back from a folder to earlier files would miss it.
  for (const auto& [file, below] : {std::pair{"data", "data/x"}, {"data", "DATA/x"}, {"a/b/c", "A/B"}}) {
    Release release = game("linux", "stable");
    release.files.push_back({file, release.files[0].hash, {}, {}, 0});
    release.files.push_back({below, release.files[0].hash, {}, {}, 0});
    const auto json = (dir / "doc.json").string(), signed_path = (dir / "stable-linux.signed").string();
    test::write_file(json, release.write());
    // Signed by the test with the real key, so verify gets past the signature and has only the
    // path left to refuse. It has its own name because the check below needs the target of sign to
    // be absent.
    test::write_file(dir / "served.signed", test::sign_document(key, release.write()));
    const std::vector<std::string> runs[] = {
        {"validate", "--platform", "linux", "--channel", "stable", json},
        {"sign", "--key", key_file, json, signed_path},
        {"verify", "--key", key.public_hex(), "--platform", "linux", "--channel", "stable",
         (dir / "served.signed").string()},
    };
    for (const auto& args : runs) {
      std::vector<std::string> argv = {VK_RELEASE_TOOL};
      argv.insert(argv.end(), args.begin(), args.end());
      auto r = test::run(argv);
      EXPECT_EQ(r.status, 1) << args[0] << " " << file << " " << below;
      EXPECT_NE(r.err.find("Недопустимый путь"), std::string::npos) << args[0] << ": " << r.err;
    }
    // A refused sign must not leave even a partial file; nothing else in the loop writes this
    // path.
    EXPECT_FALSE(std::filesystem::exists(signed_path)) << file << " " << below;
  }
}

TEST(ValidateCommand, PointsASignedDocumentToVerify) {
  test::TempDir dir;
  auto path = (dir / "stable-linux.signed").string();
  // Has the layout of a signed file: 64 bytes where the signature goes, then the document. The
  // bytes are not a real signature, and validate is given no key, so the hint can't depend on a
  // signature that checks out.
  test::write_file(path, std::string(64, '\x7f') + game("linux", "stable").write());
  auto r = test::run({VK_RELEASE_TOOL, "validate", "--platform", "linux", "--channel", "stable", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, path + " подписанный документ: проверьте его командой voskelin-release verify --key PUBLIC_HEX "
                          "--platform P --channel C " + path + "\n");
}

TEST(ValidateCommand, BadArgumentsPrintUsage) {
  // Covers missing options, no file, two files, an unknown option, a repeated one, one without its
  // value, an unknown command and no command at all. The file names need not exist, since the
  // arguments are refused before a file would matter.
  const std::vector<std::vector<std::string>> cases = {
      {"validate"},
      {"validate", "--platform", "linux", "file"},
      {"validate", "--platform", "linux", "--channel", "stable"},
      {"validate", "--platform", "linux", "--channel", "stable", "a", "b"},
      {"validate", "--platform", "linux", "--channel", "stable", "--colour", "red", "f"},
      {"validate", "--platform", "linux", "--platform", "mac", "--channel", "stable", "f"},
      {"validate", "--platform", "linux", "--channel"},
      {"frobnicate"},
      {},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {VK_RELEASE_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::run(argv);
    // Status 2 lets a script tell a wrong call from a refused document, which gives 1.
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_TRUE(r.err.starts_with("Использование: voskelin-release ")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace vk
