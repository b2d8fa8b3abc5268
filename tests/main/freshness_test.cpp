// Documents that expire, through the real publisher's tool and the real voskelin-ctl against a
// local release server: the launcher's clock is moved by whole days with a test hook.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/signature.h"
#include "lib/trust.h"
#include "tests/support/release_server.h"
#include "tests/support/signing.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_game.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// Two tests each walk a table of steps in order against one local release server. A step is
// normally a real process, whose exit status and last line of stderr are compared with the row.
// The server's folder and the launchers' data folders live as long as the test, so a row relies on
// what earlier rows published, installed or removed, and moving one changes what later rows mean.
// The first test moves the launcher's clock around an expiry date. The second changes signing keys
// and follows the version floor kept for each key.
std::string last_line(const std::string& text) {
  std::string_view rest = text;
  // Without this the search below would find the newline that ends the text and return an empty
  // line.
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  // With no newline left, rfind gives npos and npos + 1 wraps to 0, so the whole text is returned:
  // "a\nb\n" gives "b", "b" gives "b".
  return std::string(rest.substr(rest.rfind('\n') + 1));
}

// The key, the server's folder and the data folder are made once, then the table takes one
// installation through expiry, re-signing, an update and a rollback.
TEST(Freshness, ExpiryOfTheSignedDocument) {
  test::TempDir dir;
  const fs::path key = dir / "release.key";
  const fs::path pub = dir / "pub";
  auto made = test::run({VK_RELEASE_TOOL, "keygen", "--out", key.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  // keygen prints the public key first, as 64 hex digits for the 32 bytes of an Ed25519 key; what
  // follows is cut off.
  const std::string public_hex = made.out.substr(0, 64);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  for (const char* version : {"1.0.0", "1.1.0"}) {
    test::install_game(dir / "builds" / version, "exit 0\nexit 0\nexit 0\nexit 0", "linux");
  }
  fs::create_directories(pub);
  test::ReleaseServer server(pub);

  // The next 1 February after at least a day from now: its date is the one the refusal names.
  const auto now = std::chrono::system_clock::now();
  // The two days are added before the date is taken, so a 1 February that is too close is passed
  // over for the next year's.
  const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(now + std::chrono::days(2))};
  int year = static_cast<int>(today.year());
  // On 29 January the shifted date is 31 January and this year's 1 February is used, 3 days ahead.
  // On 30 January the shifted date is already 1 February, so the year goes up by one.
  if (today.month() >= std::chrono::February) ++year;
  const std::chrono::sys_days end = std::chrono::year{year} / std::chrono::February / 1;
  // Both sides are midnights UTC, so this is a whole number of days. A clock moved by days_to_end
  // - 1 stands on 31 January, and one moved by days_to_end + 1 on 2 February, at the present time
  // of day.
  const auto days_to_end =
      std::chrono::floor<std::chrono::days>(end - std::chrono::floor<std::chrono::days>(now)).count();
  const std::string expires = std::to_string(year) + "-02-01T00:00:00Z";
  const std::string refused = "Подпись выпуска устарела: она действовала до 1 февраля " + std::to_string(year);
  const std::string signed_path = (pub / "stable-linux.signed").string();

  // Builds the arguments and runs nothing. There is no build folder for 1.2.0, so the two rows
  // that publish it also show that a bad --expires is what gets reported, not the missing folder.
  auto publish = [&](const std::string& version, const std::string& until) -> std::vector<std::string> {
    return {VK_RELEASE_TOOL, "publish", "--key", key.string(), "--platform", "linux", "--channel", "stable",
            "--version", version, "--expires", until, (dir / "builds" / version).string(), pub.string()};
  };
  // The rows share one data folder, so what "apply" installs is there for the later "play",
  // "verify" and "rollback".
  auto ctl = [&](const std::string& op) -> std::vector<std::string> {
    return {VK_TEST_CTL, (dir / "data").string(), server.base(), public_hex, op, "stable"};
  };
  // 400 is a number of days from now and must reach past the furthest clock in the table. The
  // expiry is at most 368 days away (from 30 January of a leap year), so that clock stands at day
  // 369.
  const std::vector<std::string> resign = {VK_RELEASE_TOOL, "resign", "--key", key.string(), "--expires", "400",
                                           signed_path};

  // The clock shift belongs to one process and does not add up from row to row. Version 1.1.0 is
  // published for 30 days, so at day 31 its document has expired: going back to the installed
  // 1.0.0 still works, while "apply" is refused.
  struct Step {
    const char* name;
    std::vector<std::string> argv;
    long long clock_days;  // the launcher's clock, in days from now
    int status;
    std::string last;  // the last line of stderr; "" for none
  } steps[] = {
      {"published with an expiry", publish("1.0.0", expires), 0, 0, ""},
      {"installed while it holds", ctl("apply"), 0, 0, ""},
      {"a launcher clock behind the true time takes it", ctl("check"), -400, 0, ""},
      {"the last day it holds", ctl("check"), days_to_end - 1, 0, ""},
      {"check after the expiry", ctl("check"), days_to_end + 1, 1, refused},
      {"apply after the expiry", ctl("apply"), days_to_end + 1, 1, refused},
      {"the installed build plays", ctl("play"), days_to_end + 1, 0, ""},
      {"and verifies", ctl("verify"), days_to_end + 1, 0, ""},
      {"the tool's verify says so", {VK_RELEASE_TOOL, "verify", "--key", public_hex, "--platform", "linux",
                                     "--channel", "stable", signed_path}, 0, 0, ""},
      {"re-signed with a new expiry", resign, 0, 0, ""},
      {"the same version is taken again", ctl("check"), days_to_end + 1, 0, ""},
      {"a newer version with an expiry of days", publish("1.1.0", "30"), 0, 0, ""},
      {"updated", ctl("apply"), 0, 0, ""},
      {"rolled back once the newer one expired", ctl("rollback"), 31, 0, ""},
      {"but not updated again", ctl("apply"), 31, 1, "Подпись выпуска устарела"},
      {"a date that has passed is refused by the tool", publish("1.2.0", "2020-01-01T00:00:00Z"), 0, 1,
       "--expires 2020-01-01T00:00:00Z: это время уже прошло, лаунчеры отказались бы от документа"},
      {"so is a date of another form", publish("1.2.0", "1 февраля"), 0, 1,
       "--expires \"1 февраля\": не число дней и не время UTC вида 2027-02-01T00:00:00Z"},
      {"resign needs its key's document", {VK_RELEASE_TOOL, "resign", "--key", key.string(), "--expires", "5",
                                           (dir / "missing.signed").string()}, 0, 1, ""},
  };
  for (const Step& step : steps) {
    test::Launch launch;
    launch.argv = step.argv;
    // The hook is set for each step, with 0 too, so a value in the environment of the test run
    // itself cannot move a step's clock.
    launch.env = {{"VOSKELIN_TEST_CLOCK_DAYS", std::to_string(step.clock_days)},
                  {"VOSKELIN_LAUNCHER_CHILD", std::nullopt},
                  {"DISPLAY", std::nullopt}};
    auto done = test::run(launch);
    // A failed step does not end the loop. Later rows build on it and may fail as a result, so
    // look at the first failure reported.
    EXPECT_EQ(done.status, step.status) << step.name << "\n" << done.err;
    // An empty `last` skips this check; it does not demand that stderr be empty.
    if (!step.last.empty()) {
      // A row may give only the beginning of the line: "Подпись выпуска устарела" matches whatever
      // date follows it.
      EXPECT_TRUE(last_line(done.err).starts_with(step.last)) << step.name << "\n" << done.err;
    }
  }
  // The secret key is never shown by any of the commands.
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A step of the key chain made by hand, for the chains the tool never writes.
std::string hand_made_step(const KeySet& set, const std::vector<const test::TestKey*>& signers) {
  // Signs the new key set with exactly the keys in `signers`. The tests pass the old key alone or
  // the new key alone, and a launcher must accept neither.
  KeyStep step;
  step.document = write_key_document(set, "");
  // Each signature covers the bytes of step.document, so the document has to be written before
  // this loop and left unchanged after it.
  for (const auto* key : signers) step.signatures.emplace_back(key->public_key, ed25519::sign(key->secret_key, step.document));
  return write_key_chain({step});
}

// The launcher is always built with key a, and the served keys move from a to b and then to c and
// d. Rows check which signatures are taken at each stage and which versions count as too old.
TEST(Freshness, VersionFloorAndKeyRotation) {
  test::TempDir dir;
  const fs::path pub = dir / "pub";
  fs::create_directories(pub);
  std::map<std::string, std::string> public_of;
  for (const char* name : {"a", "b", "c", "d"}) {
    auto made = test::run({VK_RELEASE_TOOL, "keygen", "--out", (dir / name).string()});
    ASSERT_EQ(made.status, 0) << made.err;
    public_of[name] = made.out.substr(0, 64);
  }
  // Only a and b are read back, because only they sign steps made by hand; c and d are used
  // through the tool, by file name.
  const test::TestKey a = test::read_key(dir / "a");
  const test::TestKey b = test::read_key(dir / "b");
  for (const char* version : {"1.0.0", "1.0.5", "1.1.0", "1.2.0", "1.3.0"}) {
    test::install_game(dir / "builds" / version, "exit 0", "linux");
  }
  // The server serves this folder, so a row changes what a launcher sees by writing, copying or
  // removing a file in it.
  test::ReleaseServer server(pub);
  const std::string keys_file = (pub / "keys.signed").string();

  using Words = std::vector<std::string>;
  // The launcher is built with key a; `data` is its data folder.
  auto ctl = [&](const std::string& op, const std::string& data = "data") -> Words {
    // A launcher with another `data` folder has its own history: "other" never installed anything,
    // and "fresh" starts from key a and must follow the whole chain in one go.
    return {VK_TEST_CTL, (dir / data).string(), server.base(), public_of["a"], op, "stable"};
  };
  // Both --allow-older and --new-key are passed each time, since the rows go back from 1.1.0 to
  // 1.0.0 and change the signing key under the same channel.
  auto publish = [&](const std::string& version, const std::string& key, const std::string& channel = "stable") -> Words {
    return {VK_RELEASE_TOOL, "publish", "--key", (dir / key).string(), "--platform", "linux", "--channel", channel,
            "--version", version, "--allow-older", "--new-key", (dir / "builds" / version).string(), pub.string()};
  };
  auto rotate = [&](const std::string& old, const std::vector<std::string>& fresh) -> Words {
    Words words = {VK_RELEASE_TOOL, "keys", "rotate", "--old", (dir / old).string(), "--out", keys_file};
    // Each new key gets a --new of its own, so the same helper makes the step to one key and the
    // step to two.
    for (const auto& key : fresh) {
      words.push_back("--new");
      words.push_back((dir / key).string());
    }
    return words;
  };
  // A step that puts these bytes on the server as keys.signed instead of running a program.
  auto write = [&](std::string bytes) -> Words { return {"write", std::move(bytes)}; };
  const Words remove_keys = {"/bin/rm", "-f", keys_file};
  // The beta document served where the stable one is asked for.
  const Words beta_as_stable = {"/bin/cp", (pub / "beta-linux.signed").string(), (pub / "stable-linux.signed").string()};
  const std::string bad_signature = "Неверная подпись обновления";

  // A floor belongs to the key that signed. Key a's floor of 1.1.0 outlives the uninstall and
  // refuses 1.0.0, b's is 1.2.0, and 1.0.5 signed by c is taken because nothing signed by c was
  // installed before.
  struct Step {
    const char* name;
    Words argv;
    int status;
    std::string last;  // how stderr's last line begins; "" for anything
  } steps[] = {
      {"published with the built-in key", publish("1.1.0", "a"), 0, ""},
      {"no keys.signed: checked with the built-in key", ctl("check"), 0, ""},
      {"installed: the floor of key a is 1.1.0", ctl("apply"), 0, ""},
      {"uninstalled", ctl("uninstall"), 0, ""},
      {"taken back to 1.0.0 on the server", publish("1.0.0", "a"), 0, ""},
      {"below the floor after the uninstall: check", ctl("check"), 1,
       "Устаревший выпуск: на сервере 1.0.0, уже была установлена 1.1.0"},
      {"and apply", ctl("apply"), 1, "Устаревший выпуск: на сервере 1.0.0, уже была установлена 1.1.0"},
      {"a launcher that never installed takes it", ctl("check", "other"), 0, ""},
      {"1.1.0 again", publish("1.1.0", "a"), 0, ""},
      {"at the floor: installed", ctl("apply"), 0, ""},
      {"a damaged keys.signed (it ends inside its step)", write(std::string("\0\0\0\5{}", 6)), 0, ""},
      {"is refused, the old set kept", ctl("check"), 0, ""},
      {"a step signed only by the old key", write(hand_made_step({2, {b.public_key}}, {&a})), 0, ""},
      {"a document of key b", publish("1.2.0", "b"), 0, ""},
      {"is refused: the step did not count", ctl("check"), 1, bad_signature},
      {"a step signed only by the new key", write(hand_made_step({2, {b.public_key}}, {&b})), 0, ""},
      {"is refused too", ctl("check"), 1, bad_signature},
      {"the hand-made chain taken away", remove_keys, 0, ""},
      {"rotated 1 -> 1 key by the tool", rotate("a", {"b"}), 0, ""},
      {"key b's document is taken", ctl("check"), 0, ""},
      {"and installed: the floor of key b is 1.2.0", ctl("apply"), 0, ""},
      {"keys.signed gone from the server", remove_keys, 0, ""},
      {"the stored set still holds", ctl("check"), 0, ""},
      {"a document of the revoked key a", publish("1.3.0", "a"), 0, ""},
      {"is refused", ctl("check"), 1, bad_signature},
      {"also after an uninstall", ctl("uninstall"), 0, ""},
      {"the refusal stays", ctl("apply"), 1, bad_signature},
      {"the same step put back", rotate("a", {"b"}), 0, ""},
      {"rotated 1 -> 2 keys: b is revoked", rotate("b", {"c", "d"}), 0, ""},
      {"a step signed by a revoked key is refused by the tool", rotate("b", {"c"}), 1, "--old (открытый ключ"},
      {"key c starts a floor of its own below b's", publish("1.0.5", "c"), 0, ""},
      {"fast-forward recovery: installed", ctl("apply"), 0, ""},
      {"a chain of three followed at once", ctl("check", "fresh"), 0, ""},
      {"key d signs too", publish("1.1.0", "d"), 0, ""},
      {"the floor cannot be saved there", {"/bin/mkdir", "-p", (dir / "fresh/launcher/floors.lock").string()}, 0, ""},
      {"taken by the launcher of three steps all the same", ctl("apply", "fresh"), 0, ""},
      {"a document of another channel", publish("1.2.0", "d", "beta"), 0, ""},
      {"served for stable", beta_as_stable, 0, ""},
      {"is refused as before", ctl("check"), 1, "Не тот канал или платформа"},
  };
  for (const Step& step : steps) {
    // "write" is not a program. The row is handled here and skips the checks below, so its status
    // and last line are not looked at.
    if (step.argv[0] == "write") {
      // The bytes replace the whole file. The damaged chain begins with zero bytes, which is why
      // its row passes a length of 6: built from the bare literal, the string would be empty.
      test::write_file(keys_file, step.argv[1]);
      continue;
    }
    test::Launch launch;
    launch.argv = step.argv;
    launch.env = {{"VOSKELIN_LAUNCHER_CHILD", std::nullopt}, {"DISPLAY", std::nullopt}};
    auto done = test::run(launch);
    EXPECT_EQ(done.status, step.status) << step.name << "\n" << done.err;
    if (!step.last.empty()) {
      EXPECT_TRUE(last_line(done.err).starts_with(step.last)) << step.name << "\n" << done.err;
    }
  }
  // The stored set is the newest reached, {c, d}, version 3.
  EXPECT_EQ(test::read_file(dir / "data/launcher/keys.json"),
            "{\"version\":3,\"keys\":[\"" + public_of["c"] + "\",\"" + public_of["d"] + "\"]}");
}

}  // namespace
}  // namespace vk
