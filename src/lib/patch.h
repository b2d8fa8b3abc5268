// Patches between two versions of a file: zstd frames made with the earlier file as a prefix the
// whole new file can reach back into, so that what the versions share costs a few bytes.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/digest.h"
#include "base/error.h"
#include "lib/release.h"

namespace vk::patch {

// The compression level patches are made with.
inline constexpr int kLevel = 3;

// The patch that makes `target` from `reference`; an empty text when it would take more than
// `limit` bytes. The window reaches across both, so the memory this takes grows with their sizes
// (zstd's tables, beside the two inputs and room for `limit` bytes).
Result<std::string> make(std::span<const std::uint8_t> reference, std::span<const std::uint8_t> target,
                         std::size_t limit = SIZE_MAX, int level = kLevel);

// Applies one patch as its bytes arrive, straight into `output`, the result's bytes (a file mapped
// for writing, say): zstd reaches back into `output` itself and `reference`, so nothing of the
// result is held in memory of its own. Both must outlive the decoder. Not thread-safe.
class Decoder {
 public:
  // `size` and `hash`: the patch as listed, checked as its bytes arrive.
  Decoder(std::span<const std::uint8_t> reference, std::span<std::uint8_t> output, std::uint64_t size, Hash hash);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes the next bytes of the patch. Fails with "Повреждён патч" (and zstd's reason) on bytes
  // that do not decode, more bytes than the patch's size, or a result longer than `output`.
  Result<void> add(std::span<const std::uint8_t> bytes);
  // The bytes of `output` that hold the result so far; they do not change any more.
  std::uint64_t produced() const { return produced_; }
  // After the patch's last byte: fails with "Повреждён патч" unless the patch had its size and
  // hash, its frame ended, and the result filled `output`.
  Result<void> finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  std::span<std::uint8_t> output_;
  std::uint64_t size_;
  Hash hash_;
  Sha256 sha_;
  std::uint64_t received_ = 0;
  std::uint64_t produced_ = 0;
  bool ended_ = false;  // the frame ended
  std::optional<Error> failed_;
};

}  // namespace vk::patch
