// Reading and validating a 16 MiB release document against the JSON library's bare parse of
// the same bytes.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "lib/release.h"

namespace {

// About 16 MiB: 2,000 files of 90 chunks each (180,000 chunks), objects of 9 chunks.
const std::string& document() {
  // Built on the first call and kept. Both benchmarks call this before their timed loops, so
  // building the text is never measured and both sides read the same bytes.
  static const std::string text = [] {
    vk::Release r{"windows", "stable", "1.4.0", "Большое обновление", "notes", {}};
    for (int f = 0; f < 2000; ++f) {
      vk::Asset a{f == 0 ? "voskelin.exe" : "data/pack" + std::to_string(f) + ".pak",
                  vk::digest(std::to_string(f)), {}, {}, 0};
      for (int c = 0; c < 90; ++c) {
        // Sizes run from 65,536 to 965,535 and repeat exactly from run to run: file 0 has 65,536
        // for chunk 0, 170,265 for chunk 1 and, after the modulo wraps, 108,097 for chunk 9.
        std::uint32_t size = 65'536 + static_cast<std::uint32_t>((f * 7919 + c * 104'729) % 900'000);
        a.chunks.push_back({size, vk::digest(std::to_string(f * 100 + c))});
        a.size += size;
      }
      for (int o = 0; o < 10; ++o) {
        std::uint32_t size = 0;
        // Object o covers chunks o * 9 to o * 9 + 8, so ten objects take up all 90. Nine chunks
        // add up to at most 8,689,815 bytes, well within 32 bits.
        for (int c = o * 9; c < o * 9 + 9; ++c) size += a.chunks[c].size;
        // The prefix keeps object digests apart from chunk digests: file 1 hashes "105" for chunk
        // 5 and "o105" for object 5.
        std::string name = "o";
        name += std::to_string(f * 100 + o);
        a.objects.push_back({size, vk::digest(name)});
      }
      r.files.push_back(std::move(a));
    }
    return r.write();
  }();
  return text;
}

void BM_BareParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadAndValidate(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto release = vk::Release::read(text);
    // The platform and channel must be the ones document() wrote.
    if (!release || !release->validate("windows", "stable")) state.SkipWithError("invalid document");
    benchmark::DoNotOptimize(release);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ReadAndValidate)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
