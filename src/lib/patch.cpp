/*
 * Makes and applies zstd patches in which the earlier file serves as a prefix. The making side
 * compresses the whole target in one call, with a window sized over both files. The applying side
 * is fed in pieces: each piece is counted, hashed and decoded straight into the caller's output,
 * and a closing check compares the totals with what was listed. A failure during setup or decoding
 * is kept, so later calls return that same error instead of going on with a broken stream.
 */
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer: the output is the window, none of zstd's own
#include "lib/patch.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>

namespace vk::patch {
namespace {

constexpr const char* kDamaged = "Повреждён патч";

// The window that reaches from the end of `target` back to the start of the reference before it.
int window_log(std::uint64_t reach) {
  // bit_width gives a power of two above the reach: 1,000,000 bytes give 20, a window of
  // 1,048,576. Very small or large sums are clamped to what zstd accepts.
  int log = std::max<int>(ZSTD_WINDOWLOG_MIN, static_cast<int>(std::bit_width(reach)));
  return std::min<int>(log, ZSTD_WINDOWLOG_MAX);
}

Error zstd_error(std::size_t code) { return Error(kDamaged, Error(ZSTD_getErrorName(code))); }

}  // namespace

Result<std::string> make(std::span<const std::uint8_t> reference, std::span<const std::uint8_t> target,
                         std::size_t limit, int level) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) return fail("zstd: out of memory");
  auto set = [&](ZSTD_cParameter parameter, int value) -> Result<void> {
    std::size_t code = ZSTD_CCtx_setParameter(cctx.get(), parameter, value);
    if (ZSTD_isError(code)) return fail("zstd", Error(ZSTD_getErrorName(code)));
    return {};
  };
  VK_TRY(set(ZSTD_c_compressionLevel, level));
  VK_TRY(set(ZSTD_c_windowLog, window_log(reference.size() + target.size())));
  VK_TRY(set(ZSTD_c_enableLongDistanceMatching, 1));
  // The prefix counts for the next frame only and is not copied, so `reference` must stay in place
  // until the compression below is done.
  std::size_t code = ZSTD_CCtx_refPrefix(cctx.get(), reference.data(), reference.size());
  if (ZSTD_isError(code)) return fail("zstd", Error(ZSTD_getErrorName(code)));
  // Room that is never filled takes no memory: it is not cleared first.
  const std::size_t room = std::min(ZSTD_compressBound(target.size()), limit);
  std::unique_ptr<char[]> out(new char[room]);
  code = ZSTD_compress2(cctx.get(), out.get(), room, target.data(), target.size());
  // ZSTD_compressBound is enough for any result, so running out of room means that `limit` was the
  // smaller one. Empty text cannot be mistaken for a patch, as even an empty target gives a frame
  // with a header.
  if (ZSTD_isError(code) && ZSTD_getErrorCode(code) == ZSTD_error_dstSize_tooSmall) return std::string();
  if (ZSTD_isError(code)) return fail("zstd", Error(ZSTD_getErrorName(code)));
  return std::string(out.get(), code);
}

struct Decoder::Context {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx{ZSTD_createDCtx(), ZSTD_freeDCtx};
};

Decoder::Decoder(std::span<const std::uint8_t> reference, std::span<std::uint8_t> output, std::uint64_t size,
                 Hash hash)
    : context_(std::make_unique<Context>()), output_(output), size_(size), hash_(std::move(hash)) {
  ZSTD_DCtx* dctx = context_->dctx.get();
  auto check = [&](std::size_t code) {
    if (!failed_ && ZSTD_isError(code)) failed_ = zstd_error(code);
  };
  if (!dctx) {
    failed_ = Error("zstd: out of memory");
    return;
  }
  // By default the streaming decoder refuses windows above 2^27 bytes, which large files can need.
  check(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX));
  check(ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1));
  check(ZSTD_DCtx_refPrefix(dctx, reference.data(), reference.size()));
}

Decoder::~Decoder() = default;

Result<void> Decoder::add(std::span<const std::uint8_t> bytes) {
  if (failed_) return std::unexpected(*failed_);
  // received_ never exceeds size_, so the subtraction cannot wrap around.
  if (bytes.size() > size_ - received_) {
    failed_ = Error(kDamaged, Error("the patch is longer than listed"));
    return std::unexpected(*failed_);
  }
  received_ += bytes.size();
  sha_.update(bytes);
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  // A stable output buffer obliges each call to pass the same address and size, with the position
  // where the last call stopped.
  ZSTD_outBuffer out{output_.data(), output_.size(), static_cast<std::size_t>(produced_)};
  while (in.pos < in.size) {
    if (ended_) {
      failed_ = Error(kDamaged, Error("bytes after the end of the patch"));
      return std::unexpected(*failed_);
    }
    const std::size_t before_in = in.pos, before_out = out.pos;
    std::size_t code = ZSTD_decompressStream(context_->dctx.get(), &out, &in);
    produced_ = out.pos;
    if (ZSTD_isError(code)) {
      failed_ = zstd_error(code);
      return std::unexpected(*failed_);
    }
    // Zero means that the frame is fully decoded and flushed; input left after it fails on the
    // next turn of the loop.
    if (code == 0) ended_ = true;
    // Neither side moved: the output is full and the frame wants to go on.
    if (!ended_ && in.pos == before_in && out.pos == before_out) {
      failed_ = Error(kDamaged, Error("the result is longer than the file"));
      return std::unexpected(*failed_);
    }
  }
  return {};
}

Result<void> Decoder::finish() {
  if (failed_) return std::unexpected(*failed_);
  if (received_ != size_) return fail(kDamaged, Error("the patch is shorter than listed"));
  if (Hash(sha_.finish()) != hash_) return fail(kDamaged, Error("the patch's SHA-256 differs"));
  if (!ended_) return fail(kDamaged, Error("the patch ends in the middle"));
  if (produced_ != output_.size()) return fail(kDamaged, Error("the result is shorter than the file"));
  return {};
}

}  // namespace vk::patch
