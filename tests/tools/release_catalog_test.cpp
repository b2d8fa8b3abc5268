// `voskelin-release catalog` and `publish` as real processes.
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/hex.h"
#include "base/signature.h"
#include "base/text.h"
#include "lib/catalog.h"
#include "lib/release.h"
#include "tests/support/release_builder.h"
#include "tests/support/signing.h"
#include "tests/support/splitmix.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// The program is started without a shell, so arguments such as "Зима" and paths with spaces need
// no quoting.
std::vector<std::string> command(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VK_RELEASE_TOOL, name};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

class ReleaseCommands : public ::testing::Test {
 protected:
  // Two files of 3,000,000 and 9 bytes, made anew for each test. The sizes matter: the progress
  // and summary tests expect 3,000,009 / 1,048,576 = 2.86 to be shown as 2.9 MiB.
  void SetUp() override {
    test::make_game(dir / "game",
                    {{"voskelin.x86_64", test::splitmix(9, 3'000'000)}, {"data/a.pak", "level one"}});
  }
  // `pub` is a name inside dir, so that a test can pick a fresh publication folder. The two
  // folders come last, after the options.
  std::vector<std::string> build_args(const std::string& pub) const {
    return {"--platform",
            "linux",
            "--channel",
            "beta",
            "--version",
            "2.0.1",
            "--title",
            "Зима",
            "--notes",
            "Снег",
            (dir / "game").string(),
            (dir / pub).string()};
  }
  test::TempDir dir;
};

TEST_F(ReleaseCommands, CatalogPrintsTheDocumentAndWritesTheObjects) {
  auto r = test::run(command("catalog", build_args("pub")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // not a terminal: no progress
  ASSERT_TRUE(r.out.ends_with("\n"));
  // Reads stdout with its final line end still on it; the comparison with write() below then shows
  // that the printed text is exactly what the library writes.
  auto release = Release::read(r.out);
  ASSERT_TRUE(release) << release.error().text();
  EXPECT_TRUE(release->validate("linux", "beta"));
  EXPECT_EQ(release->write() + "\n", r.out);
  EXPECT_EQ(release->title, "Зима");
  EXPECT_EQ(release->notes, "Снег");
  EXPECT_EQ(release->version, "2.0.1");
  for (const Asset& asset : release->files) {
    for (const Chunk& object : asset.objects) {
      // An object's file is named by the digest of its content, so hashing what was stored has to
      // give the name back.
      EXPECT_EQ(digest(test::read_file(dir / "pub/objects" / object.hash.str())), object.hash);
    }
  }
  // The library gives the same document.
  auto direct = catalog(dir / "game", dir / "pub2", "linux", "beta", "2.0.1", "Зима", "Снег");
  ASSERT_TRUE(direct);
  // The different publication folder, pub2, must leave no trace in the document.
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

  std::vector<std::string> args = {"--key", (dir / "secret.key").string(), "--json"};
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
       1, "Не тот канал или платформа: неизвестный канал \"nightly\": есть stable и beta\n"},
      {"a share of 0 per cent",
       command("catalog", {"--platform", "linux", "--channel", "beta", "--version", "2.0.1", "--patch-below", "0",
                           (dir / "game").string(), (dir / "pub-share").string()}),
       1, "--patch-below: нужно целое число процентов от 1 до 100, а не \"0\"\n"},
      {"missing version", command("catalog", {"--platform", "linux", "--channel", "beta", "g", "p"}), 2,
       "Использование: voskelin-release catalog --platform P --channel C --version V [--title T] "
       "[--notes N] [--previous FOLDER…] [--patch-below PERCENT] GAME_DIR PUB_DIR\n"},
      {"publish without a key",
       command("publish", {"--platform", "linux", "--channel", "beta", "--version", "1.0.0", "g", "p"}), 2,
       "Использование: voskelin-release publish --key FILE --platform P --channel C --version V "
       "[--title T] [--notes N] [--expires DAYS|DATE] [--previous FOLDER…] [--patch-below PERCENT] [--allow-older] [--new-key] [--json] GAME_DIR PUB_DIR\n"},
      {"one folder only",
       command("catalog", {"--platform", "linux", "--channel", "beta", "--version", "1.0.0", "g"}), 2,
       "Использование: voskelin-release catalog --platform P --channel C --version V [--title T] "
       "[--notes N] [--previous FOLDER…] [--patch-below PERCENT] GAME_DIR PUB_DIR\n"},
      {"bad key file",
       command("publish", {"--key", (dir / "bad.key").string(), "--platform", "linux", "--channel", "beta",
                           "--version", "1.0.0", (dir / "game").string(), (dir / "pub").string()}),
       1, "Секретный ключ " + (dir / "bad.key").string() + " не из 128 шестнадцатеричных цифр\n"},
  };
  for (const auto& c : cases) {
    auto r = test::run(c.argv);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir / "pub")) << "a bad key must stop publish before the game is read";
}

// On a terminal the tool shows its progress on stderr, and publish ends with a summary.
TEST_F(ReleaseCommands, ShowsProgressOnATerminal) {
  test::Launch launch;
  launch.argv = command("catalog", build_args("pub"));
  auto r = test::run(launch);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "stderr is a pipe, not a terminal";

  launch.argv = command("catalog", build_args("pub3"));
  launch.terminal_stderr = true;
  r = test::run(launch);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("100%  3.0 / 3.0 МБ"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("МБ/с  осталось "), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  // The terminal has 80 columns: no redraw reaches the last one.
  for (std::size_t at = 0; at < r.err.size();) {
    std::size_t end = std::min(r.err.find_first_of("\r\n", at), r.err.size());
    EXPECT_LE(columns(r.err.substr(at, end - at)), 79u) << r.err.substr(at, end - at);
    at = end + 1;
  }
  EXPECT_TRUE(Release::read(r.out.substr(0, r.out.size() - 1))) << "stdout keeps the bare document";
}

TEST_F(ReleaseCommands, PublishEndsWithASummary) {
  auto made = test::run(command("keygen", {"--out", (dir / "k").string()}));
  ASSERT_EQ(made.status, 0);
  const std::string public_hex = made.out.substr(0, 64);
  // One object of the release is there already, in a document signed with the same key.
  ASSERT_TRUE(
      test::publish(dir / "game", dir / "pub", "linux", "stable", "1.0.0", test::read_key(dir / "k").secret_key));
  test::write_file(dir / "game/data/b.pak", "level two");
  const std::size_t present = test::entries(dir / "pub/objects").size();
  const std::string objects = (dir / "pub/objects").string();
  auto summary = [&](std::size_t written, std::size_t there) {
    return "Опубликован выпуск 2.0.1 канала beta для linux: файлов 3, 3.0 МБ.\n"
           "Объекты: записано " + std::to_string(written) + " (0.0 МБ), уже были в " + objects + ": " +
           std::to_string(there) + ".\nПодписан открытым ключом " + public_hex + ".\nЗагрузите сначала " +
           objects + ", затем " + (dir / "pub/beta-linux.signed").string() + ".\n";
  };
  // The summary goes to stdout; with --json the document takes its place, and the summary shows
  // on stderr only on a terminal.
  struct Case {
    const char* name;
    bool json, terminal;
    std::string out_starts, err_ends;
  };
  const Case cases[] = {
      {"plain", false, false, summary(1, present), ""},
      {"plain on a terminal", false, true, summary(0, present + 1), ""},
      {"--json", true, false, "{", ""},
      {"--json on a terminal", true, true, "{", summary(0, present + 1)},
  };
  for (const auto& c : cases) {
    test::Launch launch;
    launch.argv = command("publish", {"--key", (dir / "k").string()});
    if (c.json) launch.argv.push_back("--json");
    for (const auto& a : build_args("pub")) launch.argv.push_back(a);
    launch.terminal_stderr = c.terminal;
    auto r = test::run(launch);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    if (c.json) {
      EXPECT_TRUE(Release::read(r.out)) << c.name << ": " << r.out;
    } else {
      EXPECT_EQ(r.out, c.out_starts) << c.name;
    }
    if (c.terminal) {
      EXPECT_TRUE(r.err.ends_with("\n" + c.err_ends)) << c.name << ": " << r.err;
      EXPECT_EQ(r.err.find("Опубликован"), c.json ? r.err.size() - c.err_ends.size() : std::string::npos) << c.name;
    } else {
      EXPECT_EQ(r.err, "") << c.name;
    }
  }
}

// Everything publish can check is checked before the first object is written.
TEST_F(ReleaseCommands, PublishRefusesBeforeWritingAnything) {
  ASSERT_EQ(test::run(command("keygen", {"--out", (dir / "k").string()})).status, 0);
  test::make_game(dir / "empty-game", {{"voskelin.x86_64", ""}, {"data/a.pak", "level one"}});
  test::make_game(dir / "no-game", {{"voskelin.exe", "MZ"}});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"unknown platform",
       {"--platform", "amiga", "--channel", "beta", "--version", "2.0.1", "game"},
       "Не тот канал или платформа: неизвестная платформа \"amiga\": есть windows, linux и mac\n"},
      {"unknown channel",
       {"--platform", "linux", "--channel", "Beta", "--version", "2.0.1", "game"},
       "Не тот канал или платформа: неизвестный канал \"Beta\": есть stable и beta\n"},
      {"channel misspelt",
       {"--platform", "linux", "--channel", "stabel", "--version", "2.0.1", "game"},
       "Не тот канал или платформа: неизвестный канал \"stabel\": есть stable и beta\n"},
      {"two numbers",
       {"--platform", "linux", "--channel", "beta", "--version", "2.0", "game"},
       "Неизвестный формат версии: версия \"2.0\" должна быть из 3 или 4 чисел через точку, как 1.4.0 или "
       "1.4.0.2\n"},
      {"a v before the numbers",
       {"--platform", "linux", "--channel", "beta", "--version", "v1.2.0", "game"},
       "Некорректная версия: версия \"v1.2.0\" должна быть из 3 или 4 чисел через точку, как 1.4.0 или "
       "1.4.0.2\n"},
      {"no executable",
       {"--platform", "linux", "--channel", "beta", "--version", "2.0.1", "no-game"},
       "В выпуске нет игры: нет обычного файла " + (dir / "no-game/voskelin.x86_64").string() + "\n"},
      {"empty executable",
       {"--platform", "linux", "--channel", "beta", "--version", "2.0.1", "empty-game"},
       "В выпуске нет игры: " + (dir / "empty-game/voskelin.x86_64").string() + " пуст\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--key", (dir / "k").string()};
    args.insert(args.end(), c.args.begin(), c.args.end() - 1);
    args.push_back((dir / c.args.back()).string());
    args.push_back((dir / "pub").string());
    auto r = test::run(command("publish", args));
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_FALSE(fs::exists(dir / "pub")) << c.name;
  }
}

TEST_F(ReleaseCommands, PublishRefusesAnOlderVersionUnlessAllowed) {
  ASSERT_EQ(test::run(command("keygen", {"--out", (dir / "k").string()})).status, 0);
  auto publish = [&](const std::string& version, const std::string& channel, bool allow_older) {
    std::vector<std::string> args = {"--key", (dir / "k").string(), "--platform", "linux", "--channel",
                                     channel, "--version",          version};
    if (allow_older) args.push_back("--allow-older");
    args.push_back((dir / "game").string());
    args.push_back((dir / "pub").string());
    return test::run(command("publish", args));
  };
  const std::string signed_path = (dir / "pub/beta-linux.signed").string();
  ASSERT_EQ(publish("1.10.0", "beta", false).status, 0);
  const std::string published = test::read_file(signed_path);
  const std::size_t objects = test::entries(dir / "pub/objects").size();
  test::write_file(dir / "game/data/new.pak", "not to be published");

  auto older = publish("1.9.7", "beta", false);
  EXPECT_EQ(older.status, 1);
  EXPECT_EQ(older.err, "Версия 1.9.7 ниже 1.10.0, уже опубликованной в " + signed_path +
                           "; с --allow-older выпуск всё же будет опубликован\n");
  EXPECT_EQ(test::read_file(signed_path), published);
  EXPECT_EQ(test::entries(dir / "pub/objects").size(), objects) << "no object written";

  test::write_file(dir / "pub/stable-linux.signed", test::sign_document(test::read_key(dir / "k"), "{"));
  struct Case {
    const char* name;
    std::string version, channel;
    bool allow_older;
    int status;
    std::string err;
  } cases[] = {
      {"the same version again", "1.10.0.0", "beta", false, 0, ""},
      {"older, allowed", "1.9.7", "beta", true, 0, ""},
      {"another channel has its own versions", "1.0.0", "stable", false, 1,
       (dir / "pub/stable-linux.signed").string() +
           " не подписанный документ выпуска (с --allow-older выпуск всё же будет опубликован): "
           "JSON: parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string "
           "literal\n"},
  };
  for (const auto& c : cases) {
    auto r = publish(c.version, c.channel, c.allow_older);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  auto now = Release::read(test::read_file(signed_path).substr(64));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->version, "1.9.7");
}

}  // namespace
}  // namespace vk
