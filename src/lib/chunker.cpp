#include "lib/chunker.h"

#include <algorithm>
#include <cstring>

#include "lib/gear_table.h"

namespace vk {
namespace {

constexpr std::uint64_t kMaskS = 0x0000'D917'0753'7000ULL;
constexpr std::uint64_t kMaskL = 0x0000'D907'0353'7000ULL;

constexpr std::array<std::uint64_t, 256> shifted(const std::array<std::uint64_t, 256>& table) {
  std::array<std::uint64_t, 256> out{};
  for (std::size_t i = 0; i < table.size(); ++i) out[i] = table[i] << 1;
  return out;
}

constexpr std::array<std::uint64_t, 256> kGear = gear::kGear;
constexpr std::array<std::uint64_t, 256> kGearLs = shifted(gear::kGear);

// One step covers the two bytes p[2i] and p[2i+1]. The sum of the two table values is added to
// h * 4 in one go, so the dependency chain from one step to the next is a single shift-add; the
// hash after the first byte, needed for its test, is computed beside it.
#define VK_GEAR_STEP(I)                                   \
  do {                                                    \
    const std::size_t a_ = 2 * (I);                       \
    const std::uint64_t l_ = kGearLs[p[a_]];              \
    const std::uint64_t r_ = kGear[p[a_ + 1]];            \
    const std::uint64_t h4_ = h << 2;                     \
    const std::uint64_t first_ = h4_ + l_;                \
    h = h4_ + (l_ + r_);                                  \
    if ((first_ & kMaskLs) == 0) [[unlikely]] return a_;  \
    if ((h & kMask) == 0) [[unlikely]] return a_ + 1;     \
  } while (false)

// Runs the steps i = from .. limit-1 with one mask pair; returns the chunk length at the first
// matching test, or 0 (no chunk is that short) with `h` holding the hash after the last step.
template <std::uint64_t kMask>
[[gnu::always_inline]] inline std::size_t scan(const std::uint8_t* p, std::size_t from,
                                               std::size_t limit, std::uint64_t& h) {
  constexpr std::uint64_t kMaskLs = kMask << 1;
  std::size_t i = from;
  for (; i + 4 <= limit; i += 4) {
    VK_GEAR_STEP(i);
    VK_GEAR_STEP(i + 1);
    VK_GEAR_STEP(i + 2);
    VK_GEAR_STEP(i + 3);
  }
  for (; i < limit; ++i) VK_GEAR_STEP(i);
  return 0;
}

#undef VK_GEAR_STEP

// The cut rule from step `from` on with the hash `h` of the steps before it, for a chunk whose
// remaining length (to the end of the stream) is `r`; `p` holds at least min(r, kChunkMax) bytes.
std::size_t finish_cut(const std::uint8_t* p, std::size_t r, std::size_t from, std::uint64_t h) {
  if (r <= kChunkMin) return r;
  const std::size_t center = std::min(r, kChunkAvg);
  const std::size_t end = std::min(r, kChunkMax);
  if (std::size_t n = scan<kMaskS>(p, from, center / 2, h)) return n;
  if (std::size_t n = scan<kMaskL>(p, std::max(from, center / 2), end / 2, h)) return n;
  return end;
}

}  // namespace

std::size_t cut(std::span<const std::uint8_t> data) {
  return finish_cut(data.data(), data.size(), kChunkMin / 2, 0);
}

// The buffer is not cleared: only the bytes read into it are ever looked at, and a stream of a few
// bytes then costs no more than those bytes.
Chunker::Chunker(Reader& source) : source_(source), buffer_(new std::uint8_t[kChunkMax]) {}

Result<std::optional<Piece>> Chunker::next() {
  for (;;) {
    const std::uint8_t* p = buffer_.get() + begin_;
    const std::size_t available = end_ - begin_;
    std::size_t length = 0;
    if (eof_ || available >= kChunkMax) {
      if (available == 0) return std::nullopt;
      length = finish_cut(p, available, step_, hash_);
    } else {
      // Not enough bytes for the whole rule yet. Every test that the bytes at hand allow gives the
      // same answer it would give with the rest of the stream present (the mask changes at
      // min(rest, kChunkAvg) / 2, never below the steps made here), so a cut found now is final
      // and the steps made are kept for after the refill: the buffer is moved only when a chunk
      // crosses its end, not once per chunk.
      const std::size_t limit = available / 2;
      std::size_t& i = step_;
      std::uint64_t& h = hash_;
      const std::size_t center_step = kChunkAvg / 2;
      if (i < center_step) {
        length = scan<kMaskS>(p, i, std::min(limit, center_step), h);
        i = std::max(i, std::min(limit, center_step));
      }
      if (length == 0 && limit > center_step) {
        length = scan<kMaskL>(p, i, limit, h);
        i = std::max(i, limit);
      }
      if (length == 0) {
        if (begin_ > 0) {
          std::memmove(buffer_.get(), p, available);
          begin_ = 0;
          end_ = available;
        }
        while (end_ < kChunkMax) {
          VK_TRY_ASSIGN(auto n, source_.read(std::span(buffer_.get() + end_, kChunkMax - end_)));
          if (n == 0) {
            eof_ = true;
            break;
          }
          end_ += n;
        }
        continue;
      }
    }
    Piece piece{offset_, std::span<const std::uint8_t>(p, length)};
    begin_ += length;
    offset_ += length;
    step_ = kChunkMin / 2;
    hash_ = 0;
    return piece;
  }
}

}  // namespace vk
