// The chunker's speed over 1 GiB held in memory: the cut rule alone, and the stream chunker fed
// from memory (which adds the copy into its buffer).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "lib/chunker.h"

namespace {

// Built on the first call, which both benchmarks make before their timed loops, and shared
// afterwards. The fixed seed gives the same bytes on every run. The size is a multiple of 8, so
// the last 8-byte copy ends exactly at the end.
const std::vector<std::uint8_t>& data() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out(std::size_t{1} << 30);
    std::mt19937_64 random(1);
    for (std::size_t i = 0; i < out.size(); i += 8) {
      std::uint64_t word = random();
      std::memcpy(out.data() + i, &word, 8);
    }
    return out;
  }();
  return bytes;
}

void BM_cut(benchmark::State& state) {
  const auto& bytes = data();
  for (auto _ : state) {
    std::size_t count = 0;
    // Each cut is searched in what is left after the previous one, so the loop ends only if every
    // returned length is above zero.
    for (std::size_t at = 0; at < bytes.size(); ++count) {
      at += vk::cut(std::span(bytes).subspan(at));
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_cut)->Unit(benchmark::kMillisecond)->UseRealTime();

class MemoryReader : public vk::Reader {
 public:
  // Keeps a view, not a copy, so the bytes must outlive the reader.
  explicit MemoryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // Hands out at most what is left and moves the view past it; once the view is empty it returns
  // 0.
  vk::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    std::size_t n = std::min(out.size(), bytes_.size());
    std::memcpy(out.data(), bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

void BM_chunker(benchmark::State& state) {
  const auto& bytes = data();
  for (auto _ : state) {
    // Reading uses up the view, so each iteration needs a fresh reader and chunker to cover the
    // whole input.
    MemoryReader reader(bytes);
    vk::Chunker chunker(reader);
    std::size_t count = 0;
    while (auto piece = chunker.next()) {
      // A failed result ends the loop condition; a successful one that holds no piece stops here,
      // uncounted.
      if (!*piece) break;
      ++count;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_chunker)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
