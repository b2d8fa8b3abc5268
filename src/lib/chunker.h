// The content-defined chunker (FastCDC, 2020 revision): min 64 KiB, average 256 KiB, max 1 MiB.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/stream.h"

namespace vk {

inline constexpr std::size_t kChunkMin = 65'536;
inline constexpr std::size_t kChunkAvg = 262'144;
inline constexpr std::size_t kChunkMax = 1'048'576;

// The length of the first chunk of `data`, where `data` is everything up to the end of the
// stream or at least kChunkMax bytes of it.
std::size_t cut(std::span<const std::uint8_t> data);

// One chunk of a stream; `bytes` stays valid until the next call of Chunker::next.
struct Piece {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> bytes;
};

// Cuts a stream into chunks, reading it itself with one buffer of kChunkMax bytes.
class Chunker {
 public:
  explicit Chunker(Reader& source);
  // The next chunk, nullopt at the end of the stream, or the stream's read error.
  Result<std::optional<Piece>> next();

 private:
  Reader& source_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // kChunkMax bytes
  std::size_t begin_ = 0;  // start of the unread chunk data in buffer_
  std::size_t end_ = 0;    // end of the data in buffer_
  std::uint64_t offset_ = 0;
  std::size_t step_ = kChunkMin / 2;  // cut-rule steps already made for the chunk at begin_
  std::uint64_t hash_ = 0;            // the gear hash after those steps
  bool eof_ = false;
};

}  // namespace vk
