// The Windows voskelin-ctl under Wine updates a file by the patch the document lists for it from
// the installed build, against the local release server running here, and by its chunks when
// the patch object is damaged; a file and a data folder named in Cyrillic too.
#include <gtest/gtest.h>

#include "base/json.h"
#include "lib/release.h"
#include "lib/verify.h"
#include "os/whole_file.h"
#include "tests/support/publisher.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/wine/wine.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::noise;

constexpr std::size_t MiB = 1 << 20;

// 64 KiB of new bytes in each of the file's first three MiB: a patch of a few hundred KiB where
// the chunks that change take several times that.
std::string changed(std::string pak) {
  for (std::size_t k = 0; k < 3; ++k) pak.replace(k * MiB + 300'000, 65'536, noise(50 + k, 65'536));
  return pak;
}

const Asset& asset_of(const Release& release, const std::string& path) {
  for (const Asset& asset : release.files) {
    if (asset.path == path) return asset;
  }
  ADD_FAILURE() << "no asset " << path;
  return release.files.front();
}

TEST(WinePatch, AnUpdateTakesThePatchAndFallsBackToChunksWhenItIsDamaged) {
  struct Case {
    const char* name;
    std::string path;  // of the patched file
    std::string data;  // the data folder, below the test's folder
    bool damaged;      // the patch object on the server
  };
  const Case cases[] = {
      {"a patch", "data/world.pak", "data", false},
      {"a damaged patch object", "data/world.pak", "data", true},
      {"a file and a data folder named in Cyrillic", "data/Мир.pak", "Иван/Данные лаунчера", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::Publisher pub(dir / "server", "windows");
    Files files{{"voskelin.exe", test::read_file(test::windows_program("tests/voskelin_test_game.exe"))},
                {c.path, noise(1, 4 * MiB)},
                {"Уровни/первый уровень.lvl", noise(2, 5000)}};
    const fs::path data = dir / c.data, channel = data / "games" / "stable";
    auto ctl = [&](const std::string& op) {
      auto done = test::run(test::under_wine("tests/voskelin-test-ctl.exe", {test::windows_path(data), pub.server().base(),
                                                                            pub.key().public_hex(), op, "stable"}));
      done.out = test::unix_lines(done.out);
      done.err = test::unix_lines(done.err);
      return done;
    };
    const Release v1 = pub.publish("1.0.0", files);
    auto done = ctl("apply");
    ASSERT_EQ(done.status, 0) << done.err;
    files[c.path] = changed(files[c.path]);
    const Release v2 = pub.publish("1.1.0", files, "stable", {1});
    const Asset& target = asset_of(v2, c.path);
    ASSERT_EQ(target.patches.size(), 1u);
    const Patch& patch = target.patches[0];
    ASSERT_EQ(patch.from, asset_of(v1, c.path).hash);
    if (c.damaged) {
      const fs::path object = pub.publication() / "objects" / patch.hash.str();
      std::string bytes = test::read_file(object);
      bytes[bytes.size() / 3] ^= 0x5a;
      ASSERT_TRUE(os::save(object, bytes));
    }
    pub.server().reset();

    done = ctl("apply");
    ASSERT_EQ(done.status, 0) << done.err;
    auto reply = json::parse(done.out);
    ASSERT_TRUE(reply.has_value()) << done.out;
    EXPECT_EQ((*reply)["version"], "1.1.0");
    // The patch is asked for once; the file's own objects only when the patch failed.
    std::size_t patch_requests = 0, chunk_requests = 0;
    for (const auto& seen : pub.server().log()) {
      if (seen.path.ends_with("/objects/" + patch.hash.str())) ++patch_requests;
      for (const auto& object : target.objects) chunk_requests += seen.path.ends_with("/objects/" + object.hash.str());
    }
    EXPECT_EQ(patch_requests, 1u);
    const auto downloaded = (*reply)["downloaded"].get<std::uint64_t>();
    if (c.damaged) {
      EXPECT_GT(chunk_requests, 0u);
      EXPECT_GT(downloaded, patch.size);
      EXPECT_LE(downloaded, patch.size + target.size);
    } else {
      EXPECT_EQ(chunk_requests, 0u);
      EXPECT_EQ(downloaded, patch.size);
    }
    auto checked = verify(channel / "1.1.0", v2);
    EXPECT_TRUE(checked) << (checked ? "" : checked.error().text());
    EXPECT_EQ(test::read_file(channel / "1.1.0" / c.path), files[c.path]);
    done = ctl("verify");
    EXPECT_EQ(done.status, 0) << done.err;
  }
}

}  // namespace
}  // namespace vk
