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

// Returns once `server` has seen `count` requests, or after a minute.
void wait_for_requests(const test::ReleaseServer& server, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (server.requests() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
}

// The first patch is held by the server once `held_at` of its bytes were sent; meanwhile the
// others are asked for only as far as the patches on their way have at most the overlap left.
TEST(PatchAhead, PatchesAreAskedForAsFarAsWhatIsOnItsWayIsNearItsEnd) {
  constexpr std::size_t kLarge = 4 << 20, kSmall = 100'000;
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::uint64_t held_at;
    std::size_t asked_while_held;
  };
  const Case cases[] = {
      {"large, far from its end", {kLarge, kLarge}, 1 << 20, 1},
      {"large, near its end", {kLarge, kLarge}, kLarge - PatchAhead::kOverlap / 2, 2},
      {"small ones side by side", std::vector<std::size_t>(6, kSmall), 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::vector<std::string> bytes;
    std::vector<Patch> patches;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      bytes.push_back(test::noise(i + 1, c.sizes[i]));
      patches.push_back({digest(test::noise(i + 100, 100)), bytes.back().size(), digest(bytes.back())});
      test::write_file(dir / "updates/objects" / patches.back().hash.str(), bytes.back());
    }
    test::ReleaseServer server(dir / "updates");
    server.fault({.kind = test::Fault::stall, .at = c.held_at, .path_contains = patches[0].hash.str(), .times = 1});
    const test::TestKey key = test::make_key();
    auto feed = Feed::create(server.base(), key.public_hex());
    ASSERT_TRUE(feed) << feed.error().text();
    PatchAhead ahead(*feed);
    for (std::size_t i = 0; i < patches.size(); ++i) ahead.add(i, patches[i]);
    ahead.finish();
    std::string first = c.held_at > 0 ? take(ahead, 0, c.held_at) : "";
    wait_for_requests(server, c.asked_while_held);
    // A request too many would come soon after the last one expected: seen here most of the time.
    EXPECT_EQ(server.requests(), c.asked_while_held);
    server.clear_fault();
    first += take(ahead, 0);
    EXPECT_EQ(first, bytes[0]);
    for (std::size_t i = 1; i < patches.size(); ++i) EXPECT_EQ(take(ahead, i), bytes[i]) << i;
    EXPECT_EQ(server.requests(), patches.size());
  }
}

}  // namespace
}  // namespace vk
