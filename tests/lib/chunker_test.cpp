/*
 * Pins where the content-defined chunker cuts a stream. MemoryReader hands a string over in pieces
 * of a chosen size, lengths() drains a Chunker and checks offsets and bytes on the way, and
 * plain_lengths() works out the same cuts with a slow restatement of the rule. The fast path, the
 * slow rule and a stored list of lengths must agree, however the input is split into reads.
 */
#include "lib/chunker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "lib/gear_table.h"
#include "tests/support/splitmix.h"

namespace vk {
namespace {

// The span borrows the string's memory, so the string must outlive it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class MemoryReader : public Reader {
 public:
  MemoryReader(const std::string& data, std::size_t piece) : data_(data), piece_(piece) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // A read gives at most piece_ bytes even when more room is offered, and 0 once the data is
    // used up, which is the end of the stream.
    std::size_t n = std::min({out.size(), piece_, data_.size() - at_});
    std::copy_n(data_.data() + at_, n, out.data());
    at_ += n;
    return n;
  }

 private:
  const std::string& data_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// All chunk lengths of a stream; the chunks must follow each other without gaps.
std::vector<std::size_t> lengths(Reader& reader, const std::string* expected_bytes = nullptr) {
  std::vector<std::size_t> out;
  Chunker chunker(reader);
  std::uint64_t offset = 0;
  for (;;) {
    auto piece = chunker.next();
    EXPECT_TRUE(piece.has_value()) << piece.error().text();
    // Two different stops: an error, already recorded above, and a success holding nothing, which
    // is the normal end.
    if (!piece || !*piece) return out;
    EXPECT_EQ((*piece)->offset, offset);
    if (expected_bytes) {
      EXPECT_TRUE(std::ranges::equal((*piece)->bytes,
                                     bytes_of(*expected_bytes).subspan(offset, (*piece)->bytes.size())))
          << "chunk at " << offset;
    }
    offset += (*piece)->bytes.size();
    out.push_back((*piece)->bytes.size());
  }
}

// The cut rule as written, one test at a time, for comparison with the fast one.
std::size_t plain_cut(std::span<const std::uint8_t> b) {
  // mask_l is mask_s with two bits cleared (17 set bits instead of 19), so a cut is harder to meet
  // before the average size than after it.
  const std::uint64_t mask_s = 0x0000D91707537000ULL, mask_l = 0x0000D90703537000ULL;
  std::size_t r = b.size();
  if (r <= kChunkMin) return r;
  std::size_t center = std::min(r, kChunkAvg), end = std::min(r, kChunkMax);
  std::uint64_t h = 0;
  // i counts pairs of bytes. The bytes before the minimum are never hashed, and h starts from zero
  // there.
  std::size_t i = kChunkMin / 2;
  for (int phase = 0; phase < 2; ++phase) {
    std::uint64_t mask = phase == 0 ? mask_s : mask_l;
    // Both i and h carry over from the first phase to the second. Halving drops an odd last byte:
    // with end = 9 the last pair is bytes 6 and 7, and byte 8 is never tested.
    for (; i < (phase == 0 ? center : end) / 2; ++i) {
      std::size_t a = 2 * i;
      // Two one-byte steps in one: the hash moves by two bits and the first byte's value by one.
      // The first test therefore shifts the mask by one as well, which loses nothing because its
      // top bits are zero.
      h = (h << 2) + (gear::kGear[b[a]] << 1);
      // The byte that meets the mask is not part of this chunk; it starts the next one.
      if ((h & (mask << 1)) == 0) return a;
      h += gear::kGear[b[a + 1]];
      if ((h & mask) == 0) return a + 1;
    }
  }
  return end;
}

std::vector<std::size_t> plain_lengths(const std::string& data) {
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at < data.size();) {
    out.push_back(plain_cut(bytes_of(data).subspan(at)));
    at += out.back();
  }
  return out;
}

TEST(Chunker, GearTableHasTheStandardValues) {
  EXPECT_EQ(gear::kGear[0], 0x3B5D3C7D207E37DCULL);
  EXPECT_EQ(gear::kGear[1], 0x784D68BA91123086ULL);
  EXPECT_EQ(gear::kGear[255], 0xAABD2B2A451504E1ULL);
}

TEST(Chunker, SplitmixGivesTheSequence) {
  std::string head = test::splitmix(0, 16);
  std::uint64_t first = 0, second = 0;
  std::memcpy(&first, head.data(), 8);
  std::memcpy(&second, head.data() + 8, 8);
  EXPECT_EQ(first, 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(second, 0x6E789E6AA1B965F4ULL);
  // 13 is no multiple of 8, so the last word must be cut short without changing the bytes before
  // it.
  EXPECT_EQ(test::splitmix(0, 13), head.substr(0, 13));
}

// The chunk lengths that every builder of the release format produces for this stream.
TEST(Chunker, MatchesTheSharedVector) {
  std::ifstream file(VK_SOURCE_DIR "/tests/data/fastcdc-splitmix-seed1-16MiB.lengths");
  ASSERT_TRUE(file.good());
  std::vector<std::size_t> expected;
  for (std::size_t n; file >> n;) expected.push_back(n);
  // Extraction stops quietly at the first thing that is no number; the count catches a damaged
  // list.
  ASSERT_EQ(expected.size(), 52u);

  const std::string data = test::splitmix(1, 16'777'216);
  for (std::size_t piece : {std::size_t{16'777'216}, std::size_t{1'000'003}, std::size_t{4'093}}) {
    MemoryReader reader(data, piece);
    EXPECT_EQ(lengths(reader, &data), expected) << "reads of " << piece << " bytes";
  }
  test::SplitmixReader stream(1, 16'777'216, 65'537);
  EXPECT_EQ(lengths(stream), expected) << "generated stream";
  EXPECT_EQ(plain_lengths(data), expected) << "the rule as written";
  EXPECT_EQ(cut(bytes_of(data)), expected[0]);
}

TEST(Chunker, EdgeCases) {
  const std::size_t mib = kChunkMax;
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::size_t> expected;
  } cases[] = {
      {"empty", "", {}},
      {"one byte", "x", {1}},
      {"one byte under the minimum", std::string(kChunkMin - 1, 'a'), {kChunkMin - 1}},
      {"exactly the minimum", test::splitmix(7, kChunkMin), {kChunkMin}},
      {"three MiB of zeros", std::string(3 * mib, '\0'), {mib, mib, mib}},
      {"zeros and a short tail", std::string(mib + 5, '\0'), {mib, 5}},
  };
  for (const auto& c : cases) {
    MemoryReader reader(c.data, 100'000);
    EXPECT_EQ(lengths(reader, &c.data), c.expected) << c.name;
  }
}

// Streams ending at every kind of place (under the minimum, between the minimum and the average,
// between the average and the maximum, past it; odd lengths) cut as the rule says, whatever
// pieces the stream arrives in.
TEST(Chunker, StreamEndsCutAsTheRuleSays) {
  const std::size_t sizes[] = {kChunkMin + 1,      kChunkMin + 2,     kChunkAvg - 1, kChunkAvg,
                               kChunkAvg + 1,      kChunkAvg + 77'777, kChunkMax - 1, kChunkMax,
                               kChunkMax + 1,      2 * kChunkMax + 3, 3'333'333};
  // Raised before each use, so the 22 streams get the seeds 101 to 122.
  std::uint64_t seed = 100;
  for (std::size_t size : sizes) {
    for (int variant = 0; variant < 2; ++variant) {
      // Variant 1 starts with zeros, which never cut, so the rule runs to the stream's end.
      std::string data = test::splitmix(++seed, size);
      if (variant == 1) std::fill_n(data.begin(), std::min(size, kChunkMax + 10), '\0');
      for (std::size_t piece : {std::size_t{1} << 30, std::size_t{65'521}}) {
        MemoryReader reader(data, piece);
        EXPECT_EQ(lengths(reader, &data), plain_lengths(data))
            << "size " << size << " variant " << variant << " reads of " << piece;
      }
    }
  }
}

TEST(Chunker, ReadErrorIsReturned) {
  class Failing : public Reader {
   public:
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
      // The first call delivers up to ten bytes and the second fails. The chunker must pass the
      // error on instead of returning those bytes as a last chunk.
      if (calls_++ > 0) return fail("disk on fire");
      std::fill(out.begin(), out.end(), 0);
      return std::min<std::size_t>(out.size(), 10);
    }

   private:
    int calls_ = 0;
  } reader;
  Chunker chunker(reader);
  auto piece = chunker.next();
  ASSERT_FALSE(piece.has_value());
  EXPECT_EQ(piece.error().text(), "disk on fire");
}

}  // namespace
}  // namespace vk
