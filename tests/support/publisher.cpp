/*
 * Builds signed releases in a folder that a local server offers, and predicts what an installer
 * must fetch from them. publish() catalogs a whole game folder and passes the result to serve(),
 * while asset() and object_of() write hand-chosen objects for a release that the test assembles
 * and serves itself. feed() gives a client set up with this server's address and the public half
 * of the signing key.
 */
#include "tests/support/publisher.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "base/digest.h"
#include "lib/catalog.h"
#include "os/whole_file.h"
#include "tests/support/temp_dir.h"

namespace vk::test {

namespace fs = std::filesystem;

std::string noise(std::uint64_t seed, std::size_t size) {
  std::string out(size, '\0');
  // A xorshift state of zero would stay zero for good; the added constant keeps seed 0 away from
  // that.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::uint64_t word = x * 0x2545F4914F6CDD1Dull;
    // Bytes are taken lowest first, so the result is the same on any byte order. With size 10 the
    // second word supplies just two bytes.
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(word >> (8 * k));
  }
  return out;
}

// `publication_` is built from `root_`, not from the moved-from parameter, so `root_` must stay
// declared before it.
Publisher::Publisher(fs::path root, std::string platform)
    : root_(std::move(root)), publication_(root_ / "pub"), platform_(std::move(platform)), key_(make_key()) {
  fs::create_directories(publication_ / "objects");
  server_ = std::make_unique<ReleaseServer>(publication_);
}

Release Publisher::publish(const std::string& version, const Files& files, const std::string& channel,
                           const std::vector<int>& previous) {
  fs::path game = build(++builds_);
  for (const auto& [path, bytes] : files) write_file(game / path, bytes);
  // Needed when `files` is empty, as no write_file() call has then made the folder.
  fs::create_directories(game);
  CatalogOptions options;
  for (int earlier : previous) options.previous.push_back(build(earlier));
  auto release =
      catalog(game, publication_, platform_, channel, version, "Выпуск " + version, "Заметки", options);
  EXPECT_TRUE(release.has_value()) << (release ? "" : release.error().text());
  // EXPECT_TRUE records the failure but lets the code run on, so an empty release is returned and
  // nothing is served.
  if (!release) return {};
  serve(*release);
  return *release;
}

void Publisher::serve(const Release& release) {
  // The name joins channel and platform, as in "stable-linux.signed", so serving again for the
  // same pair takes the earlier document's place.
  auto saved = os::save(publication_ / (release.channel + "-" + release.platform + ".signed"),
                        sign_document(key_, release.write()));
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
}

Chunk Publisher::object_of(const std::string& bytes) {
  // The object's file is named by its hash, so equal bytes share one file.
  Chunk object{static_cast<std::uint32_t>(bytes.size()), digest(bytes)};
  auto saved = os::save(publication_ / "objects" / object.hash.str(), bytes);
  EXPECT_TRUE(saved.has_value()) << saved.error().text();
  return object;
}

Asset Publisher::asset(const std::string& path, const std::vector<std::string>& chunks,
                       const std::vector<std::size_t>& per_object) {
  Asset out;
  out.path = path;
  std::string whole;
  std::size_t next = 0;
  // With three chunks and `per_object` {2, 1}, the first object joins chunks 0 and 1 and the
  // second holds chunk 2. Asking for too many chunks throws from at(); leftover ones fail the
  // check after the loop.
  for (std::size_t count : per_object) {
    std::string object;
    for (std::size_t k = 0; k < count; ++k, ++next) {
      object += chunks.at(next);
      out.chunks.push_back({static_cast<std::uint32_t>(chunks[next].size()), digest(chunks[next])});
    }
    out.objects.push_back(object_of(object));
    whole += object;
  }
  EXPECT_EQ(next, chunks.size());
  out.hash = digest(whole);
  out.size = whole.size();
  return out;
}

Feed Publisher::feed() const {
  auto made = Feed::create(server_->base(), key_.public_hex());
  if (!made) {
    ADD_FAILURE() << made.error().text();
    // There is no Feed to return here, and a recorded failure alone would not stop the function.
    std::abort();
  }
  return std::move(*made);
}

Missing missing(const Release& release, std::initializer_list<const Release*> before) {
  Missing out;
  for (const auto& asset : release.files) {
    // Filled anew for each asset, so a chunk that an old build has under another path still counts
    // as missing.
    std::unordered_set<std::string> have;
    for (const Release* build : before) {
      if (!build) continue;
      for (const auto& old : build->files) {
        if (old.path == asset.path) {
          for (const auto& chunk : old.chunks) have.insert(chunk.hash.str());
        }
      }
    }
    // Runs on across the asset's objects, whose chunks must add up to exactly object.size, since
    // `left` is unsigned and would wrap.
    std::size_t chunk = 0;
    for (const auto& object : asset.objects) {
      std::uint64_t left = object.size;
      // Reset for each object, so a run never spans two. If chunks A, B, C, D form one object and
      // just B is present, A is one request and C with D another: two requests.
      bool in_run = false;
      while (left > 0) {
        const auto& c = asset.chunks[chunk++];
        left -= c.size;
        bool absent = !have.contains(c.hash.str());
        if (absent) out.bytes += c.size;
        if (absent && !in_run) ++out.requests;
        in_run = absent;
      }
    }
  }
  return out;
}

}  // namespace vk::test
