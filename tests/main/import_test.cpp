// "import" in real processes of the test ctl: a copy of the game in a folder of the player's lends
// what it holds to the install of the latest release, which downloads only the rest, and the copy
// is left exactly as it was.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "base/json.h"
#include "lib/state.h"
#include "lib/verify.h"
#include "os/whole_file.h"
#include "tests/support/publisher.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::kGame;
using test::noise;

constexpr std::size_t MiB = 1 << 20;

Files game(std::uint64_t world) {
  return {{kGame, noise(1, MiB)}, {"data/world.pak", noise(world, 3 * MiB)}, {"data/small", noise(5, 3000)}};
}

// Every entry below a folder with its bytes, mode, size and modification time.
std::map<std::string, std::string> look(const fs::path& root) {
  std::map<std::string, std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
    std::string bytes = entry.is_regular_file() ? test::read_file(entry.path()) : "";
    seen[entry.path().lexically_relative(root).string()] =
        std::to_string(st.st_mode) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_nlink) +
        ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" + bytes;
  }
  return seen;
}

TEST(Import, TheCopyLendsWhatItHoldsAndStaysAsItWas) {
  test::TempDir dir;
  test::Publisher pub{dir / "server"};
  const Release older = pub.publish("1.0.0", game(100));
  const Release latest = pub.publish("1.0.1", game(101));
  pub.serve(latest);
  Files damaged = game(101);
  damaged["data/world.pak"][2 * MiB + 5] ^= 1;
  struct Case {
    const char* name;
    Files copy;
    std::uint64_t min_downloaded, max_downloaded;
  } cases[] = {
      {"the same release", game(101), 0, 0},
      // world.pak differs throughout; the other files are the same.
      {"an older release", game(100), 3 * MiB, 3 * MiB},
      // The chunk around the damaged byte only, at most 1 MiB.
      {"a damaged copy", damaged, 1, MiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = dir / "data";
    const fs::path copy = dir / "USB диск" / "Воскелин";
    fs::remove_all(data);
    fs::remove_all(copy);
    for (const auto& [path, bytes] : c.copy) test::write_file(copy / path, bytes);
    fs::permissions(copy / kGame, fs::perms::owner_exec, fs::perm_options::add);
    const auto before = look(copy);

    auto imported = test::run(
        {VK_TEST_CTL, data.string(), pub.server().base(), pub.key().public_hex(), "import", copy.string()});
    ASSERT_EQ(imported.status, 0) << imported.err;
    auto reply = json::parse(imported.out);
    ASSERT_TRUE(reply.has_value()) << imported.out;
    EXPECT_EQ(reply->at("version"), "1.0.1");
    EXPECT_EQ(reply->at("managed"), true);
    const std::uint64_t downloaded = reply->at("downloaded").get<std::uint64_t>();
    EXPECT_GE(downloaded, c.min_downloaded);
    EXPECT_LE(downloaded, c.max_downloaded);
    EXPECT_TRUE(verify(data / "games" / "stable" / "1.0.1", latest).has_value());
    EXPECT_EQ(look(copy), before) << "the copy is untouched: same entries, bytes, modes, names and times";
  }
  (void)older;
}

TEST(Import, AFolderWithNothingOfTheGameIsRefused) {
  test::TempDir dir;
  test::Publisher pub{dir / "server"};
  pub.serve(pub.publish("1.0.0", game(100)));
  const fs::path empty = dir / "empty";
  test::write_file(empty / "notes.txt", "not the game");
  auto refused = test::run({VK_TEST_CTL, (dir / "data").string(), pub.server().base(), pub.key().public_hex(),
                            "import", empty.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "В папке нет файлов игры: " + empty.string() + "\n");
  EXPECT_FALSE(State::load(dir / "data" / "games" / "stable")->current);
  auto missing = test::run({VK_TEST_CTL, (dir / "data").string(), pub.server().base(), pub.key().public_hex(),
                            "import", (dir / "nowhere").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Нет папки " + (dir / "nowhere").string() + "\n");
}

}  // namespace
}  // namespace vk
