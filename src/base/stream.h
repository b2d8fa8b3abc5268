// A byte stream read in pieces: files, HTTP response bodies.
#pragma once
#include <cstdint>
#include <span>

#include "base/error.h"

namespace vk {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to out.size() bytes into `out`; 0 means the end of the stream.
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
  // Called from another thread: a read waiting for data, and every later read, fails soon
  // instead of waiting. Nothing for a stream that never waits.
  virtual void cancel() {}
};

// Fills `out` completely; a stream that ends first fails with "unexpected end of data".
inline Result<void> read_exact(Reader& reader, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    VK_TRY_ASSIGN(auto n, reader.read(out));
    if (n == 0) return fail("unexpected end of data");
    out = out.subspan(n);
  }
  return {};
}

}  // namespace vk
