// voskelin-release keygen, sign and verify, run as the publisher runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/hex.h"
#include "base/signature.h"
#include "lib/release.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

// Puts the tool's path in slot 0 and the arguments after it, so argv needs one slot more than
// args. With {"key", "a"} it holds three entries, and copying starts at index 1.
test::Finished release_tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv(args.size() + 1);
  argv[0] = VK_RELEASE_TOOL;
  std::copy(args.begin(), args.end(), argv.begin() + 1);
  return test::run(argv);
}

// Returns the unsigned text of a one-file release. The result depends on the channel alone, so a
// test can call it again and compare the bytes with what the tool wrote. The hashes are filler of
// 64 characters and match no real content.
std::string document(const std::string& channel) {
  Release release{"linux", channel, "1.4.0", "T", "N", {}};
  release.files.push_back(
      {"voskelin.x86_64", std::string(64, 'a'), {{4, std::string(64, 'b')}}, {{4, std::string(64, 'b')}}, 4});
  return release.write();
}

TEST(ReleaseKeys, KeygenWritesAPrivateKeyFileOnce) {
  test::TempDir dir;
  auto key_file = dir / "release.key";
  auto made = release_tool({"keygen", "--out", key_file.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  // 32 bytes of public key are 64 hexadecimal digits, and the newline makes 65.
  ASSERT_EQ(made.out.size(), 65u);
  std::string public_hex = made.out.substr(0, 64);
  // Decoding and encoding again gives the encoder's own spelling, so equality also pins the case
  // of the digits. Text that is not hexadecimal would fail in value().
  EXPECT_EQ(public_hex, hex::encode(hex::decode(public_hex).value())) << "lowercase";

  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may read and write,
  // the group and others have no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = test::read_file(key_file);
  // An Ed25519 secret key is stored as 64 bytes, the 32-byte seed followed by the 32-byte public
  // key. That makes 128 digits and a newline.
  ASSERT_EQ(text.size(), 129u);
  EXPECT_EQ(text.back(), '\n');
  auto secret = hex::decode(text.substr(0, 128)).value();
  EXPECT_EQ(hex::encode(secret), text.substr(0, 128)) << "lowercase";
  // Skipping the 32 bytes of seed leaves the public half, which must be the key that keygen
  // printed.
  EXPECT_EQ(hex::encode(std::span(secret).subspan(32)), public_hex);
  EXPECT_TRUE(ed25519::secret_key(secret));
  EXPECT_EQ(made.out.find(text.substr(0, 64)), std::string::npos) << "the seed is never printed";

  // The same command on an existing path must fail and leave the file byte for byte as it was: a
  // replaced seed cannot be recovered from the public key.
  auto again = release_tool({"keygen", "--out", key_file.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Файл " + key_file.string() + " уже есть: ключ ничего не заменяет\n");
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(test::read_file(key_file), text);
}

TEST(ReleaseKeys, ThePublicKeyGoesToItsOwnFileAndIsPrintedAgainFromTheSecretKey) {
  test::TempDir dir;
  const auto key_file = dir / "release.key";
  const auto public_file = dir / "release.pub";
  auto made = release_tool({"keygen", "--out", key_file.string(), "--public-out", public_file.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(made.out.size(), 65u);
  // The file gets the same 65 bytes as standard output, newline included.
  EXPECT_EQ(test::read_file(public_file), made.out);
  const std::string secret = test::read_file(key_file);

  // The key command is given the secret key file alone, so the public key it prints cannot come
  // from release.pub.
  auto printed = release_tool({"key", key_file.string()});
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.out, made.out);
  EXPECT_EQ(printed.out.find(secret.substr(0, 64)), std::string::npos) << "the seed is never printed";

  // A second run, as the guide's command would be run twice, leaves both files as they were.
  test::write_file(dir / "kept.key", "not a key\n");
  // refused is the path that the error must name, which shows which of the two outputs was found
  // in the way.
  struct Case {
    const char* name;
    std::filesystem::path out, public_out, refused;
  };
  // When both files exist the secret key's path is the one reported. In the last case same.key
  // does not exist at first: the secret key is written there, and then the public key finds its
  // own path taken.
  const Case cases[] = {
      {"both exist", key_file, public_file, key_file},
      {"the public file exists", dir / "new.key", public_file, public_file},
      {"one path for both", dir / "same.key", dir / "same.key", dir / "same.key"},
  };
  for (const auto& c : cases) {
    auto again = release_tool({"keygen", "--out", c.out.string(), "--public-out", c.public_out.string()});
    EXPECT_EQ(again.status, 1) << c.name;
    std::string error = "Файл " + c.refused.string() + " уже есть: ключ ничего не заменяет";
    // With one path for both, the refusal comes after the secret key was saved, so the message
    // must also say where that key is. The other two cases stop before anything is written.
    if (c.out == c.public_out) error += " (секретный ключ записан в " + c.out.string() + ")";
    EXPECT_EQ(again.err, error + "\n") << c.name;
    EXPECT_EQ(again.out, "") << c.name;
    // The original pair is compared after every case, not just in those that name its files.
    EXPECT_EQ(test::read_file(key_file), secret) << c.name;
    EXPECT_EQ(test::read_file(public_file), made.out) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "new.key")) << "refused before the key was made";
  EXPECT_EQ(test::read_file(dir / "same.key").size(), 129u) << "the secret key stays";

  auto damaged = release_tool({"key", (dir / "kept.key").string()});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.err, "Секретный ключ " + (dir / "kept.key").string() + " не из 128 шестнадцатеричных цифр\n");
  EXPECT_EQ(damaged.out, "");
}

TEST(ReleaseKeys, SignedDocumentsVerifyForTheirChannelOnly) {
  test::TempDir dir;
  auto made = release_tool({"keygen", "--out", (dir / "k").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string public_hex = made.out.substr(0, 64);
  test::write_file(dir / "beta.json", document("beta"));
  // sign takes the key, then the document to read, then the signed file to write.
  auto signed_run = release_tool({"sign", "--key", (dir / "k").string(), (dir / "beta.json").string(),
                                  (dir / "beta-linux.signed").string()});
  ASSERT_EQ(signed_run.status, 0) << signed_run.err;
  std::string signed_doc = test::read_file(dir / "beta-linux.signed");
  // The signed file is a raw 64-byte signature followed by the unchanged text, so the document
  // starts at offset 64.
  ASSERT_EQ(signed_doc.size(), 64 + document("beta").size());
  EXPECT_EQ(signed_doc.substr(64), document("beta"));
  EXPECT_EQ(test::read_file(dir / "history/beta-linux/1.4.0.signed"), signed_doc) << "kept for prune";

  // The platform stays linux, so the cases differ in key, channel and file.
  auto verify = [&](const std::string& key, const std::string& channel, const std::string& file) {
    return release_tool({"verify", "--key", key, "--platform", "linux", "--channel", channel, file});
  };
  auto ok = verify(public_hex, "beta", (dir / "beta-linux.signed").string());
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "Документ в порядке\n");

  std::string tampered = signed_doc;
  // Offset 70 is six bytes into the text, past the signature. Flipping its lowest bit keeps the
  // length, so it is the signature check that has to notice.
  tampered[70] = static_cast<char>(tampered[70] ^ 1);
  test::write_file(dir / "tampered", tampered);
  // This keeps the signature and no text. The expected error speaks of an empty release and not of
  // a wrong signature, so emptiness has to be reported first.
  test::write_file(dir / "short", signed_doc.substr(0, 64));
  test::write_file(dir / "release.pub", public_hex + "\n");
  // The hint follows a reason, as in "Ошибка ключа: --key: ...". The case that passes a path for
  // the key has no such reason, so it drops the leading colon and space with substr(2).
  const std::string key_hint = ": --key: нужны 64 шестнадцатеричные цифры, которые вывел keygen";
  struct Case {
    const char* name;
    std::string key, channel, file, error;
  };
  const std::string file = (dir / "beta-linux.signed").string();
  // The two short keys fail differently: 62 digits decode to 31 bytes, which is no key, while 63
  // digits cannot be paired into bytes at all.
  const Case cases[] = {
      {"served for stable", public_hex, "stable", file,
       "Не тот канал или платформа: документ для --platform linux --channel beta"},
      {"channel misspelt", public_hex, "stabel", file, "Не тот канал или платформа: неизвестный канал \"stabel\": есть stable и beta"},
      {"not signed", public_hex, "beta", (dir / "beta.json").string(),
       "Неверная подпись обновления: " + (dir / "beta.json").string() +
           " не подписан; проверьте его командой voskelin-release validate --platform linux --channel beta " +
           (dir / "beta.json").string() + " и подпишите"},
      {"tampered", public_hex, "beta", (dir / "tampered").string(),
       "Неверная подпись обновления: signature error: verification equation was not satisfied"},
      {"64 bytes", public_hex, "beta", (dir / "short").string(), "Пустой выпуск"},
      {"62 digits", public_hex.substr(0, 62), "beta", file, "Ошибка ключа" + key_hint},
      {"63 digits", public_hex.substr(0, 63), "beta", file, "Odd number of digits" + key_hint},
      {"the key's file", (dir / "release.pub").string(), "beta", file,
       key_hint.substr(2) + ", а не файл: --key \"$(cat " +
           (dir / "release.pub").string() + ")\""},
      {"missing file", public_hex, "beta", (dir / "none").string(),
       "open " + (dir / "none").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto ran = verify(c.key, c.channel, c.file);
    EXPECT_EQ(ran.status, 1) << c.name;
    EXPECT_EQ(ran.err, c.error + "\n") << c.name;
    EXPECT_EQ(ran.out, "") << c.name;
  }
}

TEST(ReleaseKeys, DamagedKeyFilesAreRefusedWithoutShowingThem) {
  test::TempDir dir;
  auto made = release_tool({"keygen", "--out", (dir / "k").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string text = test::read_file(dir / "k");
  test::write_file(dir / "in", "bytes");
  struct Case {
    const char* name;
    std::string content, error;
  };
  // The seed is kept and the public half replaced by zeros. The text still has 128 valid digits,
  // so length and alphabet cannot reject it, and the two halves have to be compared.
  std::string other_half = text.substr(0, 64) + std::string(64, '0') + "\n";
  // The first case has an even 126 digits, a whole number of bytes but too few. The second keeps
  // the full length and spoils two digits, so counting characters is not enough to refuse it.
  const Case cases[] = {
      {"too short", text.substr(0, 126) + "\n", "не из 128 шестнадцатеричных цифр"},
      {"not hexadecimal", "zz" + text.substr(2), "не из 128 шестнадцатеричных цифр"},
      {"public half of another key", other_half,
       "повреждён: Ed25519 secret key does not match its public half"},
  };
  for (const auto& c : cases) {
    test::write_file(dir / "bad", c.content);
    auto ran = release_tool(
        {"sign", "--key", (dir / "bad").string(), (dir / "in").string(), (dir / "out").string()});
    EXPECT_EQ(ran.status, 1) << c.name;
    EXPECT_EQ(ran.err, "Секретный ключ " + (dir / "bad").string() + " " + c.error + "\n") << c.name;
    // The search starts at digit 2 because one case overwrites the first two. Digits 2 to 41
    // belong to the seed and are present in each damaged file, so a message that quoted the
    // content would be caught.
    EXPECT_EQ(ran.err.find(text.substr(2, 40)), std::string::npos) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "out")) << c.name;
  }
  // A key file that cannot be opened has its own message with the system's reason, apart from the
  // one for damaged content.
  auto missing =
      release_tool({"sign", "--key", (dir / "none").string(), (dir / "in").string(), (dir / "out").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "Не удалось прочитать секретный ключ: open " + (dir / "none").string() + ": No such file or directory\n");
}

TEST(ReleaseKeys, BadArgumentsPrintUsage) {
  // Each command line lacks a value or an operand, or has one too many; the last one has no
  // --channel. The first word picks the usage text expected below.
  const std::vector<std::vector<std::string>> cases = {{"keygen"},
                                                       {"keygen", "--out"},
                                                       {"keygen", "--out", "a", "extra"},
                                                       {"keygen", "--out", "a", "--public-out"},
                                                       {"key"},
                                                       {"key", "a", "b"},
                                                       {"sign", "--key", "k", "in"},
                                                       {"verify", "--key", "00", "--platform", "linux", "f"}};
  for (const auto& args : cases) {
    auto ran = release_tool(args);
    // Misuse exits with 2, while a well-formed command that fails exits with 1, so a calling
    // script can tell them apart.
    EXPECT_EQ(ran.status, 2) << args[0];
    EXPECT_TRUE(ran.err.starts_with("Использование: voskelin-release " + args[0])) << ran.err;
  }
}

}  // namespace
}  // namespace vk
