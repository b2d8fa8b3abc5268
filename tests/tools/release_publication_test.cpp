// publish, sign and catalog in the publication folder: what a launcher would refuse is never
// written, the folder's lock, temporary files of a cut-off run, and objects already there.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "base/hex.h"
#include "lib/feed.h"
#include "lib/release.h"
#include "os/lock.h"
#include "tests/support/release_builder.h"
#include "tests/support/signing.h"
#include "tests/support/splitmix.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// Runs the release tool as a child process on a temporary publication folder and checks its exit
// status, its exact messages and what it leaves on disk. The fixture makes two keys and a small
// game, and the tests then publish a first release with key "k" as the state to compare with. A
// refused command is checked by taking a snapshot with state before it and comparing afterwards.
// Order matters: document runs catalog on the same folder, so it has to come before a snapshot,
// and the cases of the key test build on what earlier cases wrote.
test::Finished tool(std::vector<std::string> args) {
  args.insert(args.begin(), VK_RELEASE_TOOL);
  return test::run(args);
}

// Every entry under `dir` (relative path, then the content of files or "<folder>"/"<link>").
std::map<std::string, std::string> state(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // The error-code forms of the iterator calls don't throw: a folder that can't be opened gives an
  // empty map, and an error on the way ends the walk with what was gathered so far.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = fs::relative(it->path(), dir).string();
    // Links are tested first because is_directory() and reading the file would follow the link to
    // its target. A dangling link is recorded this way too.
    if (it->is_symlink()) {
      out[name] = "<link>";
    } else if (it->is_directory()) {
      out[name] = "<folder>";
    } else {
      out[name] = test::read_file(it->path());
    }
  }
  return out;
}

class Publication : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"k", "other"}) {
      auto made = tool({"keygen", "--out", (dir / name).string()});
      ASSERT_EQ(made.status, 0) << made.err;
      // keygen prints the public key first, as 64 hex digits for 32 bytes. The refusal messages
      // quote it, and the first test decodes it to open a signed document.
      public_hex[name] = made.out.substr(0, 64);
    }
    // Two files with different content end up as two objects, the number that
    // ObjectsAlreadyThereStayAndTemporariesGo counts on.
    test::make_game(dir / "game",
                    {{"voskelin.x86_64", test::splitmix(3, 200'000)}, {"data/a.pak", "level one"}});
  }
  // Extra flags such as --new-key go in before the two positional arguments, the game folder and
  // the publication folder. `key` and `game` are names below `dir`, not full paths.
  test::Finished publish(const std::string& key, const std::string& version,
                         std::vector<std::string> more = {}, const std::string& game = "game") {
    std::vector<std::string> args = {"publish",   "--key",  (dir / key).string(), "--platform", "linux",
                                     "--channel", "stable", "--version",          version};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back((dir / game).string());
    args.push_back(pub.string());
    return tool(args);
  }
  // The document of the game at `version` for `channel`, as catalog prints it (objects in `pub`).
  Release document(const std::string& version, const std::string& channel = "stable") {
    auto made = tool({"catalog", "--platform", "linux", "--channel", channel, "--version", version,
                      (dir / "game").string(), pub.string()});
    EXPECT_EQ(made.status, 0) << made.err;
    auto release = Release::read(made.out);
    EXPECT_TRUE(release) << made.out;
    // A function that returns a value can't use ASSERT, so a failure is recorded by the EXPECT
    // lines above and the caller goes on with an empty Release.
    return release.value_or(Release{});
  }

  test::TempDir dir;
  // Initialised from `dir`, so it must be declared after it. Nothing here creates the folder; the
  // tool does so on the first run that writes into it.
  fs::path pub = dir / "pub";
  std::map<std::string, std::string> public_hex;
};

// A launcher would refuse each of these, so nothing changes in the folder.
TEST_F(Publication, WhatALauncherWouldRefuseIsNeverWritten) {
  // The published 1.0.0, signed with "k", is what the cases below clash with, by key or by
  // version.
  ASSERT_EQ(publish("k", "1.0.0").status, 0);
  const std::string published = (pub / "stable-linux.signed").string();
  auto write_document = [&](const std::string& name, const Release& release) {
    test::write_file(dir / name, release.write());
    return (dir / name).string();
  };
  // All the documents are made here, before the loop takes its first snapshot, because catalog
  // writes into `pub` as well.
  const std::string newer = write_document("newer.json", document("1.2.0"));
  const std::string older = write_document("older.json", document("0.9.0"));
  const std::string beta = write_document("beta.json", document("1.2.0", "beta"));
  Release capitals = document("1.2.0");
  // Swapping the first two digits for "AB" keeps the length at 64, so the letter case is the only
  // thing wrong with the hash.
  capitals.files[0].hash = "AB" + capitals.files[0].hash.str().substr(2);
  const std::string upper = write_document("upper.json", capitals);
  // Long paths make a document larger than a launcher reads out of few files.
  std::string deep;
  // Fifteen folder names, "a" to "o", of 240 letters each: 15 * 241 - 1 = 3614 characters once the
  // last slash is gone. Each name stays below the 255-byte limit of Linux file names and the whole
  // below its 4096-byte path limit, so the same path can also be created on disk further down.
  for (char c = 'a'; c < 'a' + 15; ++c) deep += std::string(240, c) + "/";
  deep.pop_back();
  Release large = document("1.2.0");
  const std::string hash(64, '0');
  // Runs limit / 3614 + 1 times, rounded down. Every entry carries more than 3614 bytes of path,
  // so the paths alone already exceed the limit, whatever the rest of the JSON adds.
  for (std::size_t i = 0; i <= kMaxSignedDocument / deep.size(); ++i) {
    large.files.push_back({deep + "/" + std::to_string(i), hash, {}, {}, 0});
  }
  const std::string too_large = write_document("large.json", large);
  // The size is that of the document without its signature, as write() gives it; the message
  // itself mentions the 64 bytes that come on top.
  const std::string too_large_text = "Документ выпуска занимает " + std::to_string(large.write().size()) +
                                     " байт: с подписью в 64 байт это больше " + std::to_string(kMaxSignedDocument) +
                                     " байт, которые читает лаунчер\n";
  // So does a game of many files with long paths, found out before a single object is written.
  std::size_t many = kMaxSignedDocument / (deep.size() + 100) + 1;
  // `many` reckons with at least 100 bytes per entry besides the folder path, of which the hash
  // alone takes 64 digits. The files are empty, so it is the list of them that is too large and
  // not their content.
  for (std::size_t i = 0; i < many; ++i) test::write_file(dir / "many" / deep / std::to_string(i), "");
  // The program file comes on top of the long paths, which is why the message checked below speaks
  // of many + 1 files.
  test::write_file(dir / "many/voskelin.x86_64", "game");

  const std::string other_key = "подписан не этим ключом (открытый ключ " + public_hex["other"] +
                                "): лаунчеры, которые его принимают, отказались бы от нового; укажите --new-key, "
                                "если лаунчеры собраны с этим ключом\n";
  const std::string refused = "Лаунчеры отказались бы от этого документа: ";
  struct Case {
    const char* name;
    // A callable and not a finished result, so that the loop can take its snapshot before the
    // command runs.
    std::function<test::Finished()> run;
    // Empty means that the loop doesn't compare the text; the one such case is checked after the
    // loop.
    std::string err;
  } cases[] = {
      {"publish with another key", [&] { return publish("other", "1.1.0"); }, published + " " + other_key},
      {"sign with another key",
       [&] {
         return tool({"sign", "--key", (dir / "other").string(), newer, published});
       },
       published + " " + other_key},
      {"sign an older version",
       [&] {
         // The key is the right one here, so only the version stands in the way. The same command
         // with --allow-older succeeds at the end of the test.
         return tool({"sign", "--key", (dir / "k").string(), older, published});
       },
       "Версия 0.9.0 ниже 1.0.0, уже опубликованной в " + published +
           "; с --allow-older выпуск всё же будет опубликован\n"},
      {"sign a hash in capitals",
       [&] {
         return tool({"sign", "--key", (dir / "k").string(), upper, published});
       },
       refused + "Некорректный список блоков: files[0].hash: not 64 lowercase hexadecimal digits\n"},
      {"sign beta as stable",
       [&] {
         // sign has no --channel option here: the document says beta while the target's name says
         // stable.
         return tool({"sign", "--key", (dir / "k").string(), beta, published});
       },
       refused + "Не тот канал или платформа\n"},
      {"sign a document larger than a launcher reads",
       [&] {
         return tool({"sign", "--key", (dir / "k").string(), too_large, published});
       },
       refused + too_large_text},
      {"validate a document larger than a launcher reads",
       [&] {
         // validate reports the same size error without the introduction that sign puts before it.
         return tool({"validate", "--platform", "linux", "--channel", "stable", too_large});
       },
       too_large_text},
      {"publish a game whose document is larger than a launcher reads",
       [&] { return publish("k", "1.2.0", {}, "many"); }, ""},
  };
  std::map<std::string, test::Finished> runs;
  for (const auto& c : cases) {
    const auto before = state(pub);
    // Kept by name as well, so that a result can be looked at again after the loop.
    auto r = runs[c.name] = c.run();
    EXPECT_EQ(r.status, 1) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
    EXPECT_EQ(r.out, "") << c.name;
    // Comparing inside EXPECT_TRUE keeps the contents of whole files out of a failure message.
    EXPECT_TRUE(state(pub) == before) << c.name << ": the folder changed";
  }
  // The size in this message is a lower bound that the test doesn't pin down, so only the text
  // before and after it is compared. The limit is quoted less the 64 bytes of the signature.
  const auto& r = runs["publish a game whose document is larger than a launcher reads"];
  EXPECT_TRUE(r.err.starts_with("Документ выпуска этих " + std::to_string(many + 1) +
                                " файлов занял бы не меньше "))
      << r.err;
  EXPECT_TRUE(r.err.ends_with(" байт, больше " + std::to_string(kMaxSignedDocument - 64) +
                              " байт, которые читает лаунчер\n"))
      << r.err;

  // What the launchers would accept once they are built for it.
  auto allowed = tool({"sign", "--key", (dir / "k").string(), "--allow-older", older, published});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  // By now 0.9.0 is the published version, still signed with "k", so --new-key is the only
  // permission that 1.3.0 needs.
  auto moved = publish("other", "1.3.0", {"--new-key"});
  EXPECT_EQ(moved.status, 0) << moved.err;
  auto key = ed25519::public_key(*hex::decode(public_hex["other"]));
  ASSERT_TRUE(key);
  // Opening the file with the public key of "other" shows that the new signature really replaced
  // the old one, which an exit status of 0 alone wouldn't.
  auto now = open_signed(*key, test::read_file(published), "linux", "stable");
  ASSERT_TRUE(now) << now.error().text();
  EXPECT_EQ(now->version, "1.3.0");
}

// The publication folder's lock: a second writer fails at once and writes nothing.
TEST_F(Publication, ABusyFolderIsLeftAlone) {
  ASSERT_EQ(publish("k", "1.0.0").status, 0);
  // Must come before the lock is taken: document runs catalog, which is itself refused while the
  // folder is busy.
  test::write_file(dir / "newer.json", document("1.1.0").write());
  // `held` keeps the lock until the end of the test, so all three commands meet it.
  auto held = os::lock(pub);
  ASSERT_TRUE(held) << held.error().text();
  // Taken after locking, so that a lock file made by the lock itself doesn't count as a change.
  const auto before = state(pub);
  const std::string busy =
      "Папка " + pub.string() + " занята: в неё пишет другой voskelin-release; повторите, когда он закончит\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"publish",
       {"publish", "--key", (dir / "k").string(), "--platform", "linux", "--channel", "stable", "--version",
        "1.1.0", (dir / "game").string(), pub.string()}},
      {"catalog",
       {"catalog", "--platform", "linux", "--channel", "stable", "--version", "1.1.0",
        (dir / "game").string(), pub.string()}},
      {"sign",
       {"sign", "--key", (dir / "k").string(), (dir / "newer.json").string(),
        (pub / "stable-linux.signed").string()}},
  };
  for (const auto& c : cases) {
    auto r = tool(c.args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, busy) << c.name;
    EXPECT_TRUE(state(pub) == before) << c.name << ": the folder changed";
  }
}

// Every signed file of a folder, release document or launcher manifest, holds to one key: a
// document or manifest signed with another is written only with --new-key.
TEST_F(Publication, EverySignedFileOfAFolderCountsForTheKey) {
  // The script prints the same version that the launcher commands below pass with --version.
  test::write_file(dir / "launcher", "#!/bin/sh\necho voskelin-launcher 0.2.0.7\n");
  fs::permissions(dir / "launcher", fs::perms(0755));
  ASSERT_EQ(publish("k", "1.0.0").status, 0);
  // Gives a second folder, `dl`, which holds only a launcher manifest, while `pub` holds only a
  // release document. Both are signed with "k" at the start.
  ASSERT_EQ(tool({"launcher", "--key", (dir / "k").string(), "--version", "0.2.0.7", (dir / "launcher").string(),
                  (dir / "dl").string()})
                .status,
            0);
  test::write_file(dir / "beta.json", document("1.0.0", "beta").write());
  // Only builds the arguments; the loop runs them, so that each snapshot shows the folder just
  // before its own command.
  auto beta = [&](const std::string& key, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"publish",   "--key", (dir / key).string(), "--platform", "linux",
                                     "--channel", "beta",  "--version",          "1.0.0"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back((dir / "game").string());
    args.push_back(pub.string());
    return args;
  };
  auto launcher = [&](const std::string& key, const fs::path& into, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"launcher", "--key", (dir / key).string(), "--version", "0.2.0.7"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back((dir / "launcher").string());
    args.push_back(into.string());
    return args;
  };
  // The message names the file that is in the way, which need not be the one about to be written:
  // publishing beta is refused because of stable-linux.signed.
  auto refused = [&](const fs::path& path) {
    return path.string() + " подписан не этим ключом (открытый ключ " + public_hex["other"] +
           "): лаунчеры, которые его принимают, отказались бы от нового; укажите --new-key, если лаунчеры "
           "собраны с этим ключом\n";
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    fs::path folder;  // that it writes into
    std::string err;  // empty: it succeeds
  } cases[] = {
      {"publish beta, stable signed with another key", beta("other"), pub, refused(pub / "stable-linux.signed")},
      {"sign beta, stable signed with another key",
       {"sign", "--key", (dir / "other").string(), (dir / "beta.json").string(),
        (pub / "beta-linux.signed").string()},
       pub, refused(pub / "stable-linux.signed")},
      {"launcher, manifest signed with another key", launcher("other", dir / "dl"), dir / "dl",
       refused(dir / "dl" / "launcher.signed")},
      {"launcher beside a release signed with another key", launcher("other", pub), pub,
       refused(pub / "stable-linux.signed")},
      {"launcher, the same key", launcher("k", dir / "dl"), dir / "dl", ""},
      {"publish beta, the same key", beta("k"), pub, ""},
      {"launcher, another key and --new-key", launcher("other", dir / "dl", {"--new-key"}), dir / "dl", ""},
      {"publish beta, another key and --new-key", beta("other", {"--new-key"}), pub, ""},
      {"publish stable, a folder of two keys", {"publish", "--key", (dir / "other").string(), "--platform", "linux",
        "--channel", "stable", "--version", "1.0.1", (dir / "game").string(), pub.string()},
       pub, refused(pub / "stable-linux.signed")},
  };
  // The order of the table counts. After the two --new-key cases, `pub` holds beta signed with
  // "other" and stable still signed with "k", so the last case fails on the stable document
  // although one file there already matches its key.
  for (const auto& c : cases) {
    const auto before = state(c.folder);
    auto r = tool(c.args);
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_TRUE(state(c.folder) == before) << c.name << ": the folder changed";
  }
}

// Objects that are there whole stay as they are (an upload tool sends nothing again); a damaged
// one is written anew, and temporary files of a cut-off run are removed.
TEST_F(Publication, ObjectsAlreadyThereStayAndTemporariesGo) {
  ASSERT_EQ(publish("k", "1.0.0").status, 0);
  // A replacement by rename shows in the inode and a rewrite in place in the modification time, so
  // together they reveal either way of writing an object again.
  struct Stamp {
    ino_t inode;
    std::int64_t changed;
    bool operator==(const Stamp&) const = default;
  };
  auto stamps = [&] {
    std::map<std::string, Stamp> out;
    for (const auto& name : test::entries(pub / "objects")) {
      struct stat st {};
      EXPECT_EQ(::lstat((pub / "objects" / name).c_str(), &st), 0);
      out[name] = {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec};
    }
    return out;
  };
  // Taken before the leftovers are planted, so it lists just the two real objects.
  const auto first = stamps();
  ASSERT_EQ(first.size(), 2u);
  const std::string left_over = ".tmpAb12Cd";
  test::write_file(pub / "objects" / left_over, "half an object");
  test::write_file(pub / ".tmpXy34Zw", "half a document");
  // A dangling link with a name like those of the temporary files: the clean-up must not take it
  // for one of them.
  fs::create_symlink("/nonexistent", pub / "objects/.tmpLi56Nk");

  test::Launch launch;
  launch.argv = {
      VK_RELEASE_TOOL, "publish",   "--key", (dir / "k").string(),    "--platform", "linux", "--channel",
      "stable",        "--version", "1.0.1", (dir / "game").string(), pub.string()};
  launch.terminal_stderr = true;
  auto r = test::run(launch);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Объекты: записано 0 (0.0 МБ), уже были в " + (pub / "objects").string() + ": 2.\n"),
            std::string::npos)
      << r.out;
  fs::remove(pub / "objects/.tmpLi56Nk");  // a link is not ours to remove
  // The maps must match name by name, so this also proves that the planted temporary file is gone
  // from `objects`. The link had to be removed first, or it would count as an extra entry.
  EXPECT_TRUE(stamps() == first) << "an object already there was written again";
  // The half-written document has disappeared from the top folder, while the lock file stays there
  // between runs.
  EXPECT_EQ(test::entries(pub), (std::vector<std::string>{"history", "objects", "stable-linux.signed", "update.lock"}));

  // A damaged object of the right size is replaced and counted.
  const std::string damaged = first.begin()->first;
  std::string bytes = test::read_file(pub / "objects" / damaged);
  std::string good = bytes;
  // Flipping one bit in the middle leaves the size as it was, so only a look at the content can
  // find the damage.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
  test::write_file(pub / "objects" / damaged, bytes);
  // Index 9 of argv is the value after --version; the game is unchanged, so the damaged object is
  // the only one to write.
  launch.argv[9] = "1.0.2";
  r = test::run(launch);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Объекты: записано 1 ("), std::string::npos) << r.out;
  EXPECT_EQ(test::read_file(pub / "objects" / damaged), good);
}

}  // namespace
}  // namespace vk
