// Downloading patches ahead against a real server: the next patch is asked for only once the one
// before it has little left to arrive, so that the patch being decoded has the link to itself.
#include "lib/install/patch_ahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/digest.h"
#include "tests/support/release_server.h"
#include "tests/support/signing.h"
#include "tests/support/publisher.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

// Reads the patch of `file` from `ahead` until `until` bytes of it arrived (to its end when 0).
std::string take(PatchAhead& ahead, std::size_t file, std::size_t until = 0) {
  std::string got;
  while (until == 0 || got.size() < until) {
    auto piece = ahead.next(file);
    EXPECT_TRUE(piece) << piece.error().text();
    if (!piece || piece->empty()) break;
    got.append(reinterpret_cast<const char*>(piece->data()), piece->size());
  }
  return got;
}

TEST(PatchAhead, TheNextPatchIsAskedForOnlyNearTheEndOfTheOneBefore) {
  test::TempDir dir;
  std::vector<std::string> bytes;
  std::vector<Patch> patches;
  for (std::uint64_t seed : {1, 2}) {
    bytes.push_back(test::noise(seed, 4 << 20));
    patches.push_back({digest(test::noise(seed + 10, 100)), bytes.back().size(), digest(bytes.back())});
    test::write_file(dir / "updates/objects" / patches.back().hash.str(), bytes.back());
  }
  test::ReleaseServer server(dir / "updates");
  const test::TestKey key = test::make_key();
  auto feed = Feed::create(server.base(), key.public_hex());
  ASSERT_TRUE(feed) << feed.error().text();
  const std::uint64_t stalls[] = {1 << 20, (4 << 20) - PatchAhead::kOverlap / 2};
  for (std::uint64_t at : stalls) {
    SCOPED_TRACE(at);
    server.reset();
    server.fault({.kind = test::Fault::stall, .at = at, .path_contains = patches[0].hash.str(), .times = 1});
    PatchAhead ahead(*feed);
    ahead.add(0, patches[0]);
    ahead.add(1, patches[1]);
    ahead.finish();
    std::string first = take(ahead, 0, at);
    if (at < (4 << 20) - PatchAhead::kOverlap) {
      // More than the overlap is left: the second patch waits.
      EXPECT_EQ(server.requests(), 1u);
    } else {
      // Within the overlap: it is on its way while the first is held.
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (server.requests() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      EXPECT_EQ(server.requests(), 2u);
    }
    server.clear_fault();
    first += take(ahead, 0);
    EXPECT_EQ(first, bytes[0]);
    EXPECT_EQ(take(ahead, 1), bytes[1]);
    EXPECT_EQ(server.requests(), 2u);
  }
}

}  // namespace
}  // namespace vk
