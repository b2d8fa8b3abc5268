#include "lib/catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>

#include "base/digest.h"
#include "lib/patch.h"
#include "os/file.h"
#include "os/map.h"
#include "tests/support/child.h"
#include "tests/support/release_builder.h"
#include "tests/support/splitmix.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::GameFile;

constexpr std::size_t kMiB = 1'048'576;
const std::string kGame = "voskelin.x86_64";

// The result is returned unchecked, because the tests of refusals and errors need its error as
// much as the others need its release.
Result<Release> build(const fs::path& game, const fs::path& pub, unsigned threads = 0) {
  CatalogOptions options;
  options.threads = threads;
  return catalog(game, pub, "linux", "stable", "1.2.3", "Title", "Notes", options);
}

// name -> bytes of every file in the objects folder.
std::map<std::string, std::string> objects_in(const fs::path& pub) {
  // Every entry is read as a file, so this suits only folders without subfolders;
  // objects_in_files() skips those and keeps names alone.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(pub / "objects")) {
    out[entry.path().filename().string()] = test::read_file(entry.path());
  }
  return out;
}

// Names of the regular files in the objects folder.
std::map<std::string, bool> objects_in_files(const fs::path& pub) {
  std::map<std::string, bool> out;
  for (const auto& entry : fs::directory_iterator(pub / "objects")) {
    if (entry.is_regular_file()) out[entry.path().filename().string()] = true;
  }
  return out;
}

std::vector<std::uint32_t> sizes(const std::vector<Chunk>& list) {
  std::vector<std::uint32_t> out;
  for (const Chunk& c : list) out.push_back(c.size);
  return out;
}

// Every object file holds exactly its bytes under its hash, and each asset's objects put together
// are the file, cut as its chunks say.
void expect_published(const Release& release, const fs::path& game, const fs::path& pub) {
  // Reads the whole objects folder once, then rebuilds each asset from it. A failed ASSERT leaves
  // only this helper, and the calling test goes on.
  auto objects = objects_in(pub);
  for (const auto& [name, bytes] : objects) EXPECT_EQ(digest(bytes), name);
  for (const Asset& asset : release.files) {
    std::string file = test::read_file(game / asset.path);
    std::string joined;
    for (const Chunk& object : asset.objects) {
      // This check has to come before the lookups below: operator[] on the map would add an empty
      // entry for a missing name and hide what is wrong.
      ASSERT_TRUE(objects.contains(object.hash.str())) << asset.path;
      EXPECT_EQ(objects[object.hash.str()].size(), object.size) << asset.path;
      joined += objects[object.hash.str()];
    }
    EXPECT_EQ(joined, file) << asset.path;
    EXPECT_EQ(asset.hash, digest(file)) << asset.path;
    EXPECT_EQ(asset.size, file.size()) << asset.path;
    std::size_t at = 0;
    for (const Chunk& chunk : asset.chunks) {
      EXPECT_EQ(chunk.hash, digest(std::string_view(file).substr(at, chunk.size))) << asset.path;
      at += chunk.size;
    }
    // substr() shortens a range that runs past the end, so a last chunk with too large a size
    // could still match its digest. The sum catches that, and also a tail that no chunk covers.
    EXPECT_EQ(at, file.size()) << asset.path;
  }
}

TEST(Catalog, BuildsTheReleaseOfAGameFolder) {
  test::TempDir dir;
  const std::string same = test::splitmix(3, 300'000);
  test::make_game(dir / "game", {
                                    {kGame, test::splitmix(1, 5 * kMiB)},
                                    {"a.txt", "beside the folder"},
                                    {"a/b", same},
                                    {"a/.DS_Store", "finder"},
                                    {".DS_Store", "finder"},
                                    {"copy.bin", same},
                                    {"empty", ""},
                                    {"small", "tiny"},
                                    {"zeros", std::string(3 * kMiB, '\0')},
                                    {"Я/файл", "unicode"},
                                });
  auto release = build(dir / "game", dir / "pub");
  ASSERT_TRUE(release) << release.error().text();
  EXPECT_TRUE(release->validate("linux", "stable"));
  EXPECT_EQ(release->title, "Title");
  EXPECT_EQ(release->notes, "Notes");
  EXPECT_EQ(release->version, "1.2.3");

  std::vector<std::string> paths;
  for (const Asset& asset : release->files) paths.push_back(asset.path);
  // The order goes by path component, not by the bytes of the whole path: "." sorts before "/", so
  // a plain string sort would put "a.txt" ahead of "a/b". Both .DS_Store files are left out.
  EXPECT_EQ(paths, (std::vector<std::string>{"a/b", "a.txt", "copy.bin", "empty", "small",
                                             kGame, "zeros", "Я/файл"}));
  expect_published(*release, dir / "game", dir / "pub");

  std::map<std::string, const Asset*> by_path;
  for (const Asset& asset : release->files) by_path[asset.path] = &asset;
  const Asset& empty = *by_path["empty"];
  EXPECT_TRUE(empty.chunks.empty());
  EXPECT_TRUE(empty.objects.empty());
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(empty.hash, digest(""));

  const Asset& small = *by_path["small"];
  EXPECT_EQ(small.chunks, (std::vector<Chunk>{{4, digest("tiny")}}));
  // A file of a single chunk has one object with the same size and hash, so the two lists are
  // equal.
  EXPECT_EQ(small.objects, small.chunks);
  EXPECT_EQ(small.hash, digest("tiny"));

  const Asset& zeros = *by_path["zeros"];
  EXPECT_EQ(sizes(zeros.chunks), (std::vector<std::uint32_t>{kMiB, kMiB, kMiB}));
  // Objects are made of whole chunks. A zero byte at a chunk's end lets an object stop before the
  // hard limit, here after two chunks, and the third chunk forms the last object.
  EXPECT_EQ(sizes(zeros.objects), (std::vector<std::uint32_t>{2 * kMiB, kMiB}));

  EXPECT_EQ(by_path["a/b"]->objects, by_path["copy.bin"]->objects);
  std::size_t distinct = 0;
  std::set<std::string> names;
  for (const Asset& asset : release->files) {
    for (const Chunk& object : asset.objects) distinct += names.insert(object.hash.str()).second;
  }
  // Each referenced object was found in the folder above, so an equal count proves that nothing
  // else lies there. It also shows that the bytes shared by "a/b" and "copy.bin" are stored once.
  EXPECT_EQ(objects_in(dir / "pub").size(), distinct);
}

TEST(Catalog, ObjectsEndAtTheHardLimit) {
  // Bytes 0x11 never cut, so every chunk has the maximum length and ends in a byte whose low four
  // bits are not zero: only the hard limit ends an object.
  test::TempDir dir;
  test::make_game(dir / "game", {{kGame, std::string(18 * kMiB + 5, '\x11')}});
  auto release = build(dir / "game", dir / "pub");
  ASSERT_TRUE(release) << release.error().text();
  // Sixteen full chunks reach the limit of 16 MiB. The other two and the 5 bytes at the end make
  // the second object, which gives 19 chunks in all.
  EXPECT_EQ(sizes(release->files[0].objects), (std::vector<std::uint32_t>{16 * kMiB, 2 * kMiB + 5}));
  EXPECT_EQ(release->files[0].chunks.size(), 19u);
  expect_published(*release, dir / "game", dir / "pub");
}

// The same folder gives the same document and the same object files whatever the thread count.
TEST(Catalog, OutputDoesNotDependOnThreads) {
  test::TempDir dir;
  std::vector<GameFile> files = {{kGame, test::splitmix(11, 7 * kMiB + 3)}};
  // Sizes run from 0 bytes for the first file to 3,783,039 for the last, so the threads get pieces
  // of work of very different length. The nine seeds repeat across the seven folders.
  for (int i = 0; i < 40; ++i) {
    files.push_back({"data/" + std::to_string(i % 7) + "/f" + std::to_string(i),
                     test::splitmix(static_cast<std::uint64_t>(100 + i % 9),
                                    static_cast<std::size_t>(i) * 97'001)});
  }
  files.push_back({"big/zeros", std::string(5 * kMiB, '\0')});
  test::make_game(dir / "game", files);

  std::string first_document;
  std::map<std::string, std::string> first_objects;
  // One thread must come first, since its run sets the reference for the others. Each count
  // publishes into a folder of its own, so objects from an earlier run cannot stand in for missing
  // ones.
  for (unsigned threads : {1u, 2u, 8u, 0u}) {
    fs::path pub = dir / ("pub" + std::to_string(threads));
    auto release = build(dir / "game", pub, threads);
    ASSERT_TRUE(release) << release.error().text();
    if (threads == 1) {
      first_document = release->write();
      first_objects = objects_in(pub);
      expect_published(*release, dir / "game", pub);
    } else {
      EXPECT_EQ(release->write(), first_document) << threads << " threads";
      EXPECT_EQ(objects_in(pub), first_objects) << threads << " threads";
    }
  }
}

TEST(Catalog, ReportsProgress) {
  test::TempDir dir;
  test::make_game(dir / "game", {{kGame, test::splitmix(5, 3 * kMiB)}, {"b", "12345"}});
  CatalogOptions options;
  std::uint64_t last = 0, total = 0;
  options.progress = [&](std::uint64_t done, std::uint64_t all) {
    // The count may repeat but never go back, and the checks after the call want the last report
    // to equal the total: the 3 MiB file and the 5 bytes of "b".
    EXPECT_GE(done, last);
    last = done;
    total = all;
  };
  ASSERT_TRUE(catalog(dir / "game", dir / "pub", "linux", "stable", "1.0.0", "", "", options));
  EXPECT_EQ(total, 3 * kMiB + 5);
  EXPECT_EQ(last, total);
}

// Each case starts from a fresh valid game, which arrange, if set, spoils in one way. GAME in an
// expected text stands for the game's real path, known only once the temporary folder exists.
// Links are refused even when their target is a regular file inside the game, and the message
// escapes quotes and newlines in the name.
TEST(Catalog, Refusals) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& game)> arrange;
    std::string pub;  // relative to the test folder
    std::string expected;
  } cases[] = {
      {"publication folder is the game folder", nullptr, "game", "Каталог публикации внутри игры"},
      {"publication folder inside", nullptr, "game/data/pub", "Каталог публикации внутри игры"},
      {"inside through another path text", nullptr, "other/../game/./x", "Каталог публикации внутри игры"},
      {"inside through a link to the game",
       [](const fs::path& game) { fs::create_directory_symlink(game, game.parent_path() / "alias"); },
       "alias/pub", "Каталог публикации внутри игры"},
      {"link to a file",
       [](const fs::path& game) { fs::create_symlink(game / "voskelin.x86_64", game / "data/l"); },
       "pub", "Ссылка вместо файла \"GAME/data/l\""},
      {"dangling link with a quote and a newline in its name",
       [](const fs::path& game) { fs::create_symlink("nowhere", game / "a\"b\nc"); },
       "pub", "Ссылка вместо файла \"GAME/a\\\"b\\nc\""},
      {"link to a folder",
       [](const fs::path& game) { fs::create_directory_symlink(game / "data", game / "z"); },
       "pub", "Ссылка вместо файла \"GAME/z\""},
      {"name that is not UTF-8",
       [](const fs::path& game) { test::write_file(game / "data/\xff\xfe.pak", "x"); },
       "pub", "Имя файла не UTF-8"},
      {"backslash in a name, which is no separator here",
       [](const fs::path& game) { test::write_file(game / "data/a\\b.pak", "x"); },
       "pub", "Недопустимый путь"},
      {"named pipe, which is not a file to read",
       [](const fs::path& game) { ASSERT_EQ(::mkfifo((game / "data/pipe").c_str(), 0644), 0); },
       "pub", "GAME/data/pipe: not a regular file"},
      {"no game executable",
       [](const fs::path& game) { fs::remove(game / "voskelin.x86_64"); },
       "pub", "В выпуске нет игры"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    fs::path game = dir / "game";
    test::make_game(game, {{kGame, "game"}, {"data/x.pak", "data"}});
    // "other/../game/./x" can be resolved only if "other" exists.
    fs::create_directories(dir / "other");
    if (c.arrange) c.arrange(game);
    auto release = build(game, dir / c.pub);
    ASSERT_FALSE(release) << c.name;
    std::string expected = c.expected;
    if (auto at = expected.find("GAME"); at != std::string::npos) expected.replace(at, 4, game.string());
    EXPECT_EQ(release.error().text(), expected) << c.name;
    if (c.expected == "Каталог публикации внутри игры") {
      // is_empty() throws for a path that does not exist, so this relies on the objects folder
      // being created before the refusal. That it is empty shows that the refusal came before any
      // object was stored.
      EXPECT_TRUE(fs::is_empty(dir / c.pub / "objects")) << c.name << ": a file was read";
    }
  }
}

TEST(Catalog, AcceptsAPublicationFolderBesideTheGame) {
  test::TempDir dir;
  test::make_game(dir / "game", {{kGame, "game"}});
  // "game2" begins with the text "game", so a test for a common text prefix would wrongly take it
  // for a folder inside the game.
  auto release = build(dir / "game", dir / "game2");
  ASSERT_TRUE(release) << release.error().text();
  EXPECT_EQ(objects_in(dir / "game2").size(), 1u);
}

TEST(Catalog, ReadErrorIsReturned) {
  test::TempDir dir;
  test::make_game(dir / "game", {{kGame, "game"}, {"locked", "secret"}});
  test::hand_over(dir.path());
  fs::permissions(dir / "game/locked", fs::perms::none);
  // As a user who is no superuser, so that the file's permissions hold for root too.
  auto text = test::unprivileged([&] {
    auto release = build(dir / "game", dir / "pub");
    return release ? std::string("built") : release.error().text();
  });
  EXPECT_EQ(text, "open " + (dir / "game/locked").string() + ": Permission denied");
}

// A save that fails while its flush is under way on another thread fails the catalog, and no
// temporary file stays behind.
TEST(Catalog, WriteErrorIsReturned) {
  test::TempDir dir;
  const std::string data = test::splitmix(21, 9 * kMiB);
  test::make_game(dir / "game", {{kGame, data}, {"a", "first"}});
  // The first object of the large file: a folder of that name makes its rename fail.
  auto reference = build(dir / "game", dir / "reference");
  ASSERT_TRUE(reference) << reference.error().text();
  // "a" sorts before the executable, so index 1 is the large file. Its object name is the same in
  // every publication folder, which lets the reference build foretell the name to block.
  const std::string blocked = reference->files[1].objects[0].hash.str();
  fs::create_directories(dir / "pub/objects" / blocked / "inside");

  auto release = build(dir / "game", dir / "pub");
  ASSERT_FALSE(release);
  // Only the two ends of the message are compared, because the rest of the temporary file's name
  // is not known here.
  const std::string text = release.error().text();
  EXPECT_TRUE(text.starts_with("rename " + (dir / "pub/objects/.tmp").string())) << text;
  EXPECT_TRUE(text.ends_with(" to " + (dir / "pub/objects" / blocked).string() + ": Is a directory")) << text;
  // The blocking folder is still there and cannot be read as a file, hence the listing of regular
  // files only.
  for (const auto& [name, bytes] : objects_in_files(dir / "pub")) {
    EXPECT_FALSE(name.starts_with(".tmp")) << name;
  }
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

// Applies the published patch of `asset` from `earlier` and says whether it makes the file.
bool makes(const Patch& patch, const std::string& earlier, const std::string& file, const fs::path& pub,
           const test::TempDir& dir) {
  const std::string bytes = test::read_file(pub / "objects" / patch.hash.str());
  if (digest(bytes) != patch.hash.str() || bytes.size() != patch.size) return false;
  auto out = os::File::open(dir / "made", os::File::Mode::read_write);
  if (!out || !out->truncate(file.size())) return false;
  auto mapping = os::Mapping::of(*out, file.size(), true);
  if (!mapping) return false;
  auto span = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  patch::Decoder decoder(span(earlier), mapping->bytes(), patch.size, patch.hash);
  if (!decoder.add(span(bytes)) || !decoder.finish()) return false;
  return std::memcmp(mapping->bytes().data(), file.data(), file.size()) == 0;
}

TEST(Catalog, PatchesFromEachEarlierBuildWhereTheyMoveFarFewerBytes) {
  test::TempDir dir;
  const std::string big = test::splitmix(7, 3 * kMiB);
  auto changed = [](std::string s, std::size_t at) { return s.replace(at, 4, "live"); };
  // Two earlier builds, then the new one: each kind of file once.
  test::make_game(dir / "one", {{kGame, "game one"}, {"data/level.pak", big}, {"data/old.pak", big},
                                {"same.pak", big.substr(0, kMiB)}, {"redone.pak", big.substr(kMiB)}});
  test::make_game(dir / "two", {{kGame, "game two"}, {"data/level.pak", changed(big, 100)},
                                {"same.pak", big.substr(0, kMiB)}});
  const std::string level = changed(changed(big, 100), 2 * kMiB);
  const std::string moved = changed(big, 50'000);
  test::make_game(dir / "new", {{kGame, "game new"}, {"data/level.pak", level}, {"data/moved.pak", moved},
                                {"same.pak", big.substr(0, kMiB)}, {"redone.pak", test::splitmix(8, 2 * kMiB)}});
  CatalogOptions options;
  options.previous = {dir / "one", dir / "two"};
  auto release = catalog(dir / "new", dir / "pub", "linux", "stable", "1.2.3", "", "", options);
  ASSERT_TRUE(release) << release.error().text();
  expect_published(*release, dir / "new", dir / "pub");
  std::map<std::string, const Asset*> by_path;
  for (const Asset& asset : release->files) by_path[asset.path] = &asset;

  // From each build its file of the same path; a moved file from the file no new path names
  // that shares most with it ("data/old.pak"), in build one only: build two has no such file.
  const auto& patched = by_path["data/level.pak"]->patches;
  ASSERT_EQ(patched.size(), 2u);
  EXPECT_EQ(patched[0].from, digest(big));
  EXPECT_EQ(patched[1].from, digest(changed(big, 100)));
  EXPECT_TRUE(makes(patched[0], big, level, dir / "pub", dir));
  EXPECT_TRUE(makes(patched[1], changed(big, 100), level, dir / "pub", dir));
  ASSERT_EQ(by_path["data/moved.pak"]->patches.size(), 1u);
  EXPECT_TRUE(makes(by_path["data/moved.pak"]->patches[0], big, moved, dir / "pub", dir));
  // Nothing for a file that is there already, nor for one whose patch is no smaller than half of
  // what its chunks take: new bytes do not shrink, and a frame of zstd outweighs a tiny file.
  EXPECT_TRUE(by_path["same.pak"]->patches.empty());
  EXPECT_TRUE(by_path["redone.pak"]->patches.empty());
  EXPECT_TRUE(by_path[kGame]->patches.empty());
  // New bytes over two thirds of a file: its patch takes most of its chunks' bytes (all but the
  // unchanged ends of the chunks at the edges), listed only when the share allowed is all of them.
  const std::string before = test::splitmix(9, 3 * kMiB);
  test::make_game(dir / "earlier", {{kGame, "game"}, {"share.pak", before}});
  test::make_game(dir / "later", {{kGame, "game"}, {"share.pak", std::string(before).replace(kMiB / 2, 2 * kMiB, test::splitmix(10, 2 * kMiB))}});
  for (const auto& [percent, listed] : {std::pair{50u, 0u}, {100u, 1u}}) {
    CatalogOptions shared;
    shared.previous = {dir / "earlier"};
    shared.patch_percent = percent;
    auto made = catalog(dir / "later", dir / "pub-share", "linux", "stable", "1.2.3", "", "", shared);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->files[0].patches.size(), listed) << percent;
  }
  // Without earlier builds the document is as it ever was.
  auto plain = catalog(dir / "new", dir / "plain", "linux", "stable", "1.2.3", "", "");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->write().find("patches"), std::string::npos);
}

}  // namespace
}  // namespace vk
