// Deterministic test data: the SplitMix64 sequence, each output written as 8 bytes little-endian.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "base/stream.h"

namespace vk::test {

// The first `size` bytes of the sequence seeded with `seed` (the last output truncated).
std::string splitmix(std::uint64_t seed, std::size_t size);

// The same bytes as a stream, handed out in reads of at most `piece` bytes.
class SplitmixReader : public Reader {
 public:
  SplitmixReader(std::uint64_t seed, std::uint64_t size, std::size_t piece = SIZE_MAX)
      : state_(seed), left_(size), piece_(piece) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  std::uint64_t state_;
  std::uint64_t left_;
  std::size_t piece_;
  std::uint64_t word_ = 0;
  unsigned used_ = 8;  // bytes of word_ already handed out
};

}  // namespace vk::test
