// voskelin-release launcher: the files of the launcher's own update, read back as the launcher
// reads them, and the refusals that write nothing.
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/hex.h"
#include "os/lock.h"
#include "self_update/archive.h"
#include "self_update/manifest.h"
#include "tests/support/signing.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// A launcher of version 0.2.0.7 as this system runs it.
constexpr const char* kScript = "#!/bin/sh\necho voskelin-launcher 0.2.0.7\n";

// Gives each test a folder with a new key and a runnable script called launcher. The output folder
// is named but not created, so its existence later shows whether a run got as far as writing.
class ReleaseLauncher : public ::testing::Test {
 protected:
  // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow.
  ReleaseLauncher() {
    auto made = test::run({VK_RELEASE_TOOL, "keygen", "--out", key_.string()});
    EXPECT_EQ(made.status, 0) << made.err;
    public_hex_ = made.out.substr(0, 64);
    program("launcher", kScript, fs::perms(0755));
  }
  // The permissions are set after the content is written and replace whatever mode the new file
  // got, so a test decides whether the program is executable.
  void program(const std::string& name, const std::string& content, fs::perms perms) {
    test::write_file(dir_ / name, content);
    fs::permissions(dir_ / name, perms);
  }
  test::Finished launcher(const std::string& version, const std::string& exe) {
    return test::run({VK_RELEASE_TOOL, "launcher", "--key", key_.string(), "--version", version,
                      (dir_ / exe).string(), out_.string()});
  }

  // Must stay the first member: key_ and out_ are initialized from it, and members are initialized
  // in the order of their declaration.
  test::TempDir dir_;
  fs::path key_ = dir_ / "release.key";
  fs::path out_ = dir_ / "out";
  std::string public_hex_;
};

TEST_F(ReleaseLauncher, WritesTheManifestAndTheArchiveTheLauncherReads) {
  auto done = launcher("0.2.0.7", "launcher");
  ASSERT_EQ(done.status, 0) << done.err;
  // The complete listing is compared, so a leftover temporary file would fail here. The lock file
  // is expected to stay after the run.
  EXPECT_EQ(test::entries(out_),
            (std::vector<std::string>{"launcher.signed", "update.lock", "voskelin-launcher-linux.zip"}));
  // The manifest is checked with the public key that keygen printed and the launcher's own
  // verification code, not with anything the launcher command reported.
  auto key = ed25519::public_key(hex::decode(public_hex_).value());
  ASSERT_TRUE(key);
  auto manifest = self_update::verified(*key, test::read_file(out_ / "launcher.signed"), "linux");
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->version, "0.2.0.7");
  EXPECT_EQ(manifest->kind, "voskelin-launcher-v1");
  ASSERT_TRUE(self_update::unpack(test::read_file(out_ / "voskelin-launcher-linux.zip"), dir_ / "unpacked",
                                  {"voskelin-launcher"}));
  EXPECT_EQ(test::read_file(dir_ / "unpacked" / "voskelin-launcher"), kScript);
}

// A program built for another system (here: a file this one cannot run) is read for its marker.
TEST_F(ReleaseLauncher, RefusesAProgramBuiltAsAnotherVersion) {
  const std::string marker = std::string("voskelin-launcher-version=") + "0.3.1";
  // The lengths are given because both literals contain a zero byte, where a plain conversion to
  // std::string would stop. The zero byte after the marker also ends the version, so "tail" is not
  // read as part of it.
  program("foreign", std::string("MZ\x90\0", 4) + std::string(100, '\0') + marker + std::string("\0tail", 5),
          fs::perms(0755));
  // Two markers that disagree, the first ended by a zero byte and the second by the end of the
  // file. The tool must name both versions and not settle for the first, though 0.3.1 is the one
  // asked for.
  program("twice", "MZ" + marker + std::string(1, '\0') + "voskelin-launcher-version=0.3.2", fs::perms(0755));
  program("unmarked", "MZ plain bytes", fs::perms(0755));
  program("silent", "#!/bin/sh\nexit 0\n", fs::perms(0755));
  // It prints the right line and then exits with 3, so the output must not be accepted without
  // looking at the status.
  program("failing", "#!/bin/sh\necho voskelin-launcher 0.2.0.7\nexit 3\n", fs::perms(0755));
  program("ctl", "#!/bin/sh\necho voskelin-ctl 0.2.0.7\n", fs::perms(0755));
  // This script never ends by itself. The run finishes because the tool gives up once the output
  // passes 4096 bytes.
  program("chatty", "#!/bin/sh\nwhile :; do echo voskelin-launcher 0.2.0.7; done\n", fs::perms(0755));
  const std::string no = " не сборка voskelin-launcher: ";
  struct Case {
    const char* version;
    const char* exe;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"0.2.0.7", "launcher", 0, ""},
      {"0.2.0.8", "launcher", 1,
       (dir_ / "launcher").string() + " — лаунчер 0.2.0.7, а не 0.2.0.8: соберите его с "
                                       "-DVOSKELIN_VERSION=0.2.0.8 или укажите --version 0.2.0.7\n"},
      {"0.3.1", "foreign", 0, ""},
      {"0.3.2", "foreign", 1,
       (dir_ / "foreign").string() + " — лаунчер 0.3.1, а не 0.3.2: соберите его с "
                                      "-DVOSKELIN_VERSION=0.3.2 или укажите --version 0.3.1\n"},
      {"0.3.1", "twice", 1, (dir_ / "twice").string() + no + "в ней названы версии 0.3.1 и 0.3.2\n"},
      {"0.3.1", "unmarked", 1,
       (dir_ / "unmarked").string() + no + "эта система не может её запустить, и в ней нет версии лаунчера\n"},
      {"0.2.0.7", "silent", 1, (dir_ / "silent").string() + no + "на --version она вывела \"\"\n"},
      {"0.2.0.7", "failing", 1,
       (dir_ / "failing").string() + no + (dir_ / "failing").string() + " exited with status 3\n"},
      {"0.2.0.7", "ctl", 1,
       (dir_ / "ctl").string() + no + "на --version она вывела \"voskelin-ctl 0.2.0.7\\n\"\n"},
      {"0.2.0.7", "chatty", 1,
       (dir_ / "chatty").string() + no + (dir_ / "chatty").string() + " printed more than 4096 bytes\n"},
  };
  for (const auto& c : cases) {
    // Without this, the folder of an earlier successful case would still be there and the
    // existence check below would say nothing about this run.
    fs::remove_all(out_);
    auto done = launcher(c.version, c.exe);
    EXPECT_EQ(done.status, c.status) << c.exe << " " << c.version;
    EXPECT_EQ(done.err, c.err) << c.exe << " " << c.version;
    EXPECT_EQ(fs::exists(out_), c.status == 0) << c.exe << " " << c.version;
  }
}

// The folder's lock: a run while another holds it writes nothing, and of runs at once each
// either writes both files or fails as busy, so the manifest always names the archive there.
TEST_F(ReleaseLauncher, RunsAtOnceNeverMixTheirFiles) {
  {
    // Taking the lock creates the folder and update.lock in it. The enclosing block releases it
    // before the rounds below, which would otherwise all be refused as busy.
    auto held = os::lock(out_);
    ASSERT_TRUE(held) << held.error().text();
    auto done = launcher("0.2.0.7", "launcher");
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err, "Папка " + out_.string() + " занята: в неё пишет другой voskelin-release; повторите, "
                                                   "когда он закончит\n");
    EXPECT_EQ(test::entries(out_), std::vector<std::string>{"update.lock"});
  }
  // The second script prints another version, so the two archives differ and a manifest paired
  // with the wrong one can be recognized.
  program("newer", "#!/bin/sh\necho voskelin-launcher 0.2.0.8\n", fs::perms(0755));
  const auto key = test::read_key(key_).public_key;
  const std::string busy = "Папка " + out_.string() + " занята";
  // The folder is not cleared between rounds, so later runs also replace files that are already
  // there.
  for (int round = 0; round < 10; ++round) {
    std::vector<std::unique_ptr<test::Background>> runs;
    for (const auto& [version, exe] : {std::pair{"0.2.0.7", "launcher"}, {"0.2.0.8", "newer"}}) {
      test::Launch launch;
      launch.argv = {VK_RELEASE_TOOL, "launcher", "--key", key_.string(), "--version", version,
                     (dir_ / exe).string(), out_.string()};
      // Both processes are started before either is waited for, and each has its own output files
      // so that their messages do not mix.
      runs.push_back(std::make_unique<test::Background>(launch, dir_ / (std::string(exe) + ".out"),
                                                        dir_ / (std::string(exe) + ".err")));
    }
    int written = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const int status = runs[i]->wait();
      // Read after wait(), when the process has finished writing. Index 0 is the launcher run and
      // 1 the newer one, in the order they were started.
      const std::string err = test::read_file(dir_ / (i == 0 ? "launcher.err" : "newer.err"));
      EXPECT_TRUE(status == 0 || (status == 1 && err.starts_with(busy))) << round << ": " << status << " " << err;
      written += status == 0;
    }
    // Both may succeed when one takes the lock after the other has let it go, but both cannot be
    // refused: one is busy only because the other holds the lock.
    EXPECT_GE(written, 1) << round;
    auto manifest = self_update::verified(key, test::read_file(out_ / "launcher.signed"), "linux");
    ASSERT_TRUE(manifest) << manifest.error().text();
    EXPECT_EQ(manifest->archive("linux"), digest(test::read_file(out_ / "voskelin-launcher-linux.zip")))
        << "round " << round << ": the manifest names another archive";
  }
}

TEST_F(ReleaseLauncher, RefusesABadVersionOrProgramAndWritesNothing) {
  // Each file has one thing wrong: this one is executable but has no bytes, and the next has bytes
  // but no execute permission.
  program("empty", "", fs::perms(0755));
  program("plain", "data", fs::perms(0644));
  fs::create_directories(dir_ / "folder");
  // One byte over what a launcher unpacks; sparse, so it packs small.
  program("big", "", fs::perms(0755));
  // The added bytes read as zeros, so the file has no version marker either. The error expected
  // below is about size, so that has to be found before the missing version is.
  fs::resize_file(dir_ / "big", self_update::kMaxArchive + 1);
  struct Case {
    const char* version;
    const char* exe;
    std::string err;
  };
  // "0.2" has too few parts and "0.2.x" has enough parts but one is no number. The messages start
  // differently and end with the same advice.
  const Case cases[] = {
      {"0.2", "launcher",
       "Неизвестный формат версии: версия \"0.2\" должна быть из 3 или 4 чисел через точку, как 1.4.0 или 1.4.0.2\n"},
      {"0.2.x", "launcher",
       "Некорректная версия: версия \"0.2.x\" должна быть из 3 или 4 чисел через точку, как 1.4.0 или 1.4.0.2\n"},
      {"0.2.0", "empty", (dir_ / "empty").string() + " пуст\n"},
      {"0.2.0", "plain", (dir_ / "plain").string() + " не исполняемый\n"},
      {"0.2.0", "folder", (dir_ / "folder").string() + " не файл\n"},
      {"0.2.0", "missing", (dir_ / "missing").string() + " не файл\n"},
      {"0.2.0", "big", "Лаунчеры отказались бы от этого обновления: Слишком большой файл обновления\n"},
  };
  for (const auto& c : cases) {
    auto done = launcher(c.version, c.exe);
    EXPECT_EQ(done.status, 1) << c.exe;
    EXPECT_EQ(done.err, c.err) << c.exe;
    // The folder is not removed between cases, since none may create it. If one did, the cases
    // after it would fail here too.
    EXPECT_FALSE(fs::exists(out_)) << c.exe;
  }
}

}  // namespace
}  // namespace vk
