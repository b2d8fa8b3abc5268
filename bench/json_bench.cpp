// The strict JSON reader on wide objects: parsing time must grow linearly with the number of
// keys of one object (the duplicate-key check included). The run prints the time of each size;
// the ratio of 200,000 to 100,000 keys should stay near 2 (a quadratic check gives 4).
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"

namespace {

std::string wide_object(std::int64_t keys) {
  std::string text = "{";
  for (std::int64_t i = 0; i < keys; ++i) text += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"end\":0}";
  return text;
}

void BM_ParseWideObject(benchmark::State& state) {
  const std::string text = wide_object(state.range(0));
  for (auto _ : state) {
    auto value = vk::json::parse(text);
    if (!value) state.SkipWithError(value.error().text().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Deep nesting is refused at once, however long the text.
void BM_RefuseDeepNesting(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), '[');
  for (auto _ : state) benchmark::DoNotOptimize(vk::json::parse(text));
}

BENCHMARK(BM_ParseWideObject)->Arg(100'000)->Arg(200'000)->Arg(400'000)->Complexity()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseDeepNesting)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
