/*
 * Produces repeatable bytes from a seed; the string form drains the reader, so both give the same
 * sequence.
 */
#include "tests/support/splitmix.h"

#include <algorithm>

namespace vk::test {
namespace {

std::uint64_t next_word(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

std::string splitmix(std::uint64_t seed, std::size_t size) {
  std::string out(size, '\0');
  SplitmixReader reader(seed, size);
  std::span bytes(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  while (!bytes.empty()) bytes = bytes.subspan(*reader.read(bytes));
  return out;
}

Result<std::size_t> SplitmixReader::read(std::span<std::uint8_t> out) {
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({out.size(), left_, piece_}));
  for (std::size_t i = 0; i < n; ++i) {
    // A word left partly used by one read is continued by the next, so the sizes of the reads do
    // not change the bytes.
    if (used_ == 8) {
      word_ = next_word(state_);
      used_ = 0;
    }
    // Lowest byte first: a word ending in 0x0102 gives 0x02, then 0x01.
    out[i] = static_cast<std::uint8_t>(word_ >> (8 * used_++));
  }
  left_ -= n;
  return n;
}

}  // namespace vk::test
