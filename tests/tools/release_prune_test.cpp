// voskelin-release prune in a folder that publish filled: what stays is what the kept documents
// name, and nothing goes when it cannot tell.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <tuple>

#include "lib/release.h"
#include "os/lock.h"
#include "tests/support/release_builder.h"
#include "tests/support/splitmix.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// Takes the arguments by value because it puts the tool's path in front of them.
test::Finished tool(std::vector<std::string> args) {
  args.insert(args.begin(), VK_RELEASE_TOOL);
  return test::run(args);
}

// Collects the names of the objects a signed document needs, chunks and patches alike. It skips
// the 64 bytes of signature without checking them. The set keeps one entry for an object that
// several files share.
std::set<std::string> objects_of(const fs::path& signed_document) {
  auto release = Release::read(test::read_file(signed_document).substr(64));
  EXPECT_TRUE(release) << signed_document;
  std::set<std::string> names;
  // An unreadable document has already failed the expectation above, and the empty release lets
  // the loop end at once. The temporary lives as long as the loop because the range is bound to
  // its member.
  for (const Asset& asset : release.value_or(Release{}).files) {
    for (const Chunk& object : asset.objects) names.insert(object.hash.str());
    for (const Patch& patch : asset.patches) names.insert(patch.hash.str());
  }
  return names;
}

// Objects are stored under their hash, so this listing can be compared directly with what
// objects_of returns.
std::set<std::string> objects_in(const fs::path& pub) {
  auto names = test::entries(pub / "objects");
  return {names.begin(), names.end()};
}

// Each test publishes into its own folder with its own key, by running the real tool, so prune
// meets the layout that publish makes.
class Prune : public ::testing::Test {
 protected:
  // Done here and not in a constructor because ASSERT needs a function it can return from.
  void SetUp() override { ASSERT_EQ(tool({"keygen", "--out", (dir / "k").string()}).status, 0); }
  // Each version has a file of its own beside the executable they share.
  void publish(const std::string& channel, const std::string& version, std::vector<std::string> more = {}) {
    const fs::path game = dir / ("game-" + version);
    test::make_game(game, {{"voskelin.x86_64", "#!/bin/sh\n"}, {"data/" + version + ".pak", "level " + version}});
    std::vector<std::string> args = {"publish", "--key", (dir / "k").string(), "--platform", "linux",
                                     "--channel", channel, "--version", version};
    // Extra options go in before the two folders, the game's and the publication's, which end the
    // command line.
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(game.string());
    args.push_back(pub.string());
    auto r = tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  fs::path history(const std::string& target, const std::string& version) const {
    return pub / "history" / target / (version + ".signed");
  }

  test::TempDir dir;
  fs::path pub = dir / "pub";
};

TEST_F(Prune, KeepsWhatTheKeptDocumentsNameAndTheCurrentOnesAlways) {
  for (const char* version : {"1.0.0", "1.1.0", "1.2.0"}) publish("stable", version);
  publish("beta", "2.0.0");
  EXPECT_EQ(test::entries(pub / "history/stable-linux"),
            (std::vector<std::string>{"1.0.0.signed", "1.1.0.signed", "1.2.0.signed"}));
  // The served document and the history copy of the newest release are the same bytes.
  EXPECT_EQ(test::read_file(history("stable-linux", "1.2.0")), test::read_file(pub / "stable-linux.signed"));
  // The launcher's own files beside them (any bytes signed with the key), a name that is no
  // object's, a cut-off save.
  const std::string manifest = test::read_file(pub / "beta-linux.signed");
  test::write_file(pub / "launcher.signed", manifest);
  test::write_file(pub / "keys.signed", "the key chain, no document");
  test::write_file(pub / "objects/README", "kept");
  test::write_file(pub / "history/stable-linux/.tmpAb12Cd", "half a document");
  // Taken after README was added, so README is in this set and, later, in wanted. It therefore
  // cancels out when the two sizes are subtracted.
  const std::set<std::string> before = objects_in(pub);

  std::set<std::string> wanted;
  for (const auto& [target, version] : {std::pair{"stable-linux", "1.1.0"}, {"stable-linux", "1.2.0"},
                                         {"beta-linux", "2.0.0"}}) {
    // merge leaves behind names that are already in the set, so the executable shared by the
    // versions is counted once.
    wanted.merge(objects_of(history(target, version)));
  }
  // The folder comes before --keep here and after it further down; both orders must work.
  auto r = tool({"prune", pub.string(), "--keep", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  wanted.insert("README");
  EXPECT_EQ(objects_in(pub), wanted);
  // Of the three stable documents the two highest versions stay. The cut-off save is not in the
  // listing either, and the count printed below does not include it: one document was removed, not
  // two.
  EXPECT_EQ(test::entries(pub / "history/stable-linux"), (std::vector<std::string>{"1.1.0.signed", "1.2.0.signed"}));
  // Beta has a single document, fewer than the two allowed, so it stays. The limit counts for each
  // channel and platform apart.
  EXPECT_EQ(test::entries(pub / "history/beta-linux"), (std::vector<std::string>{"2.0.0.signed"}));
  EXPECT_EQ(test::read_file(pub / "launcher.signed"), manifest);
  EXPECT_EQ(test::read_file(pub / "keys.signed"), "the key chain, no document");
  EXPECT_TRUE(r.out.starts_with("Удалено объектов: " + std::to_string(before.size() - wanted.size()) + " (")) << r.out;
  // One is subtracted because README stays in the folder but is not an object.
  EXPECT_NE(r.out.find("документов прежних версий: 1.\nОставлено объектов: " + std::to_string(wanted.size() - 1) + " ("),
            std::string::npos)
      << r.out;

  // A release taken back to an older version: the one served is kept whatever its version.
  publish("stable", "0.9.0", {"--allow-older"});
  // Keeping one selects by version and not by time of publishing: 1.2.0 stays as the highest, and
  // 0.9.0 stays as well because it is being served. 1.1.0 goes.
  r = tool({"prune", "--keep", "1", pub.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  wanted = objects_of(pub / "stable-linux.signed");
  wanted.merge(objects_of(history("stable-linux", "1.2.0")));
  wanted.merge(objects_of(pub / "beta-linux.signed"));
  wanted.insert("README");
  EXPECT_EQ(objects_in(pub), wanted);

  // Once pruned, the same run again removes nothing.
  r = tool({"prune", "--keep", "1", pub.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Удалено объектов: 0 (0.0 МБ), документов прежних версий: 0.\n")) << r.out;
  EXPECT_EQ(objects_in(pub), wanted);
}

// A patch is an object of the document that lists it: kept with the document, gone with it.
TEST_F(Prune, KeepsThePatchesOfTheKeptDocuments) {
  const std::string level = test::splitmix(5, 600'000);
  test::make_game(dir / "old", {{"voskelin.x86_64", "#!/bin/sh\n"}, {"data/level.pak", level}});
  // The new level is the old one with four bytes added at the end, so a patch between them is tiny
  // and the tool prints it as 0.0 МБ.
  test::make_game(dir / "new", {{"voskelin.x86_64", "#!/bin/sh\n"}, {"data/level.pak", level + "more"}});
  // The game goes from old to new and back to old, and each release after the first is patched
  // from the one before. The patch in 1.1.0 leads from old to new, the one in 1.2.0 the other way.
  for (const auto& [version, game, previous] :
       {std::tuple{"1.0.0", "old", ""}, {"1.1.0", "new", "old"}, {"1.2.0", "old", "new"}}) {
    std::vector<std::string> args = {"publish", "--key", (dir / "k").string(), "--platform", "linux", "--channel",
                                     "stable", "--version", version, "--allow-older"};
    // The first release has an empty string here, whose first character is the terminating zero,
    // so it is published without --previous.
    if (*previous) args.insert(args.end(), {"--previous", (dir / previous).string()});
    args.insert(args.end(), {(dir / game).string(), pub.string()});
    auto r = tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(*previous ? "\nПатчи от прежних выпусков: 1 (0.0 МБ).\n" : "Загрузите"), std::string::npos)
        << r.out;
    // What was written and what was there already add up to the release's objects, its patches
    // among them.
    const auto published = Release::read(test::read_file(history("stable-linux", version)).substr(64));
    ASSERT_TRUE(published.has_value());
    // A set, because the tool's two numbers count distinct objects and a chunk may be listed more
    // than once.
    std::set<std::string> needed;
    for (const Asset& asset : published->files) {
      for (const Chunk& object : asset.objects) needed.insert(object.hash.str());
      for (const Patch& patch : asset.patches) needed.insert(patch.hash.str());
    }
    const auto written_at = r.out.find("записано ");
    // The inner search finds the phrase about objects already there, and the outer one finds the
    // first colon after it, where the number starts. If the phrase is missing, both give npos and
    // the assertion below stops the test.
    const auto there_at = r.out.find(": ", r.out.find("уже были в "));
    ASSERT_NE(written_at, std::string::npos) << r.out;
    ASSERT_NE(there_at, std::string::npos) << r.out;
    // stoull reads digits up to the first other character, so the rest of the line does no harm.
    // The second number starts two bytes on, after the colon and the space.
    EXPECT_EQ(std::stoull(r.out.substr(written_at + std::string("записано ").size())) +
                  std::stoull(r.out.substr(there_at + 2)),
              needed.size())
        << r.out;
  }
  const auto patched = Release::read(test::read_file(history("stable-linux", "1.1.0")).substr(64));
  // Only data/level.pak differs between the two folders, so one patch is expected, and in the
  // first file listed.
  ASSERT_TRUE(patched && patched->files[0].patches.size() == 1);
  const std::string patch = patched->files[0].patches[0].hash.str();
  ASSERT_TRUE(objects_in(pub).contains(patch));
  // Keeping two leaves 1.1.0 and 1.2.0, so the patch that 1.1.0 lists stays. Keeping one leaves
  // 1.2.0 alone, which has a different patch, and this one goes.
  ASSERT_EQ(tool({"prune", "--keep", "2", pub.string()}).status, 0);
  EXPECT_TRUE(objects_in(pub).contains(patch));
  ASSERT_EQ(tool({"prune", "--keep", "1", pub.string()}).status, 0);
  EXPECT_FALSE(objects_in(pub).contains(patch));
  EXPECT_EQ(objects_in(pub), objects_of(pub / "stable-linux.signed"));
}

TEST_F(Prune, RemovesNothingWhenItCannotTell) {
  publish("stable", "1.0.0");
  publish("stable", "1.1.0");
  const auto before = objects_in(pub);
  const std::string busy = "Папка " + pub.string() + " занята: в неё пишет другой voskelin-release; повторите, "
                           "когда он закончит";
  const std::string keep_hint = "--keep: нужно, сколько документов каждого канала и платформы оставить, 1 или больше, ";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
    // Runs just before the tool and sets up what the case needs. The empty default lets the loop
    // call it without asking whether there is one.
    std::function<void()> before = [] {};
  };
  // Declared outside the cases so that the lock taken by the last one is still held while the tool
  // runs. It stays held until the test ends, so a case added after that one would find the folder
  // busy.
  std::optional<os::LockFile> held;
  // The damaged document is 1.0.0, which --keep 1 would drop anyway. It must still stop the run,
  // because a document that cannot be read cannot tell which objects it names.
  const Case cases[] = {
      {"keep none", {"--keep", "0", pub.string()}, keep_hint + "а не \"0\""},
      {"keep a word", {"--keep", "all", pub.string()}, keep_hint + "а не \"all\""},
      {"keep below zero", {"--keep", "-1", pub.string()}, keep_hint + "а не \"-1\""},
      {"no publication folder", {"--keep", "1", dir.path().string()},
       dir.path().string() + " не папка публикации: в ней нет папки objects"},
      {"a damaged earlier document", {"--keep", "1", pub.string()},
       history("stable-linux", "1.0.0").string() + " не подписанный документ выпуска; ничего не удалено: ",
       [&] { test::write_file(history("stable-linux", "1.0.0"), std::string(64, 's') + "{\"platform\":"); }},
      {"the folder busy", {"--keep", "1", pub.string()}, busy, [&] {
         // Puts a readable document back where the case before left a damaged one, so the held
         // lock is the one reason left to refuse.
         test::write_file(history("stable-linux", "1.0.0"), test::read_file(pub / "stable-linux.signed"));
         auto lock = os::lock(pub);
         ASSERT_TRUE(lock);
         // Moved out of the lambda, since the local lock would be released on return, before the
         // tool starts.
         held.emplace(std::move(*lock));
       }},
  };
  for (const auto& c : cases) {
    c.before();
    std::vector<std::string> args = {"prune"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = tool(args);
    EXPECT_EQ(r.status, 1) << c.name;
    // Only the start is compared, because the message may go on with details, such as the reason a
    // document could not be read.
    EXPECT_TRUE(r.err.starts_with(c.error)) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    // Each case is compared with the same listing taken before the loop, so an object lost in one
    // case shows up in those after it too.
    EXPECT_EQ(objects_in(pub), before) << c.name;
  }
}

}  // namespace
}  // namespace vk
