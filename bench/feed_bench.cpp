// The feed's two heavy paths against their floors on this machine: `verify` over a 3 GiB folder
// against `openssl dgst -sha256` over the same files, and Feed::fetch of a 1 GiB object from a
// local release server into memory against `curl -o /dev/null` of the same URL. Test data is
// made once under /tmp and reused. The ratios are printed at the end (1.0 = as fast as the floor).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <vector>

#include "base/digest.h"
#include "lib/feed.h"
#include "os/files.h"
#include "tests/support/release_server.h"
#include "tests/support/signing.h"

namespace {

namespace fs = std::filesystem;

const fs::path kVerifyDir = "/tmp/voskelin-bench-verify";
const fs::path kFetchDir = "/tmp/voskelin-bench-fetch";

void fill(std::vector<char>& buffer, std::mt19937_64& random) {
  for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8) {
    std::uint64_t word = random();
    std::memcpy(buffer.data() + i, &word, 8);
  }
}

// Writes `size` random bytes to `path` and returns their SHA-256.
std::string make_file(const fs::path& path, std::uint64_t size, std::mt19937_64& random) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> buffer(1 << 20);
  vk::Sha256 sha;
  for (std::uint64_t done = 0; done < size;) {
    fill(buffer, random);
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
    out.write(buffer.data(), static_cast<std::streamsize>(n));
    sha.update(std::string_view(buffer.data(), n));
    done += n;
  }
  if (!out.good()) {
    std::cerr << "cannot write " << path << '\n';
    std::exit(1);
  }
  return sha.finish();
}

// Two files of 1 GiB and 1024 files of 1 MiB; the release naming them is kept beside them.
const vk::Release& verify_release() {
  static const vk::Release release = [] {
    const fs::path manifest = kVerifyDir / "release.json";
    if (fs::exists(manifest)) {
      auto text = vk::os::read_file(manifest);
      if (text) {
        if (auto read = vk::Release::read(*text)) return *read;
      }
    }
    std::mt19937_64 random(7);
    vk::Release out{"linux", "stable", "1.0.0", "", "", {}};
    auto add = [&](const std::string& path, std::uint64_t size) {
      out.files.push_back({path, make_file(kVerifyDir / "game" / path, size, random), {}, {}, size});
    };
    add("voskelin.x86_64", std::uint64_t{1} << 30);
    add("data/big.pak", std::uint64_t{1} << 30);
    for (int i = 0; i < 1024; ++i) add("data/small/" + std::to_string(i) + ".bin", 1 << 20);
    std::ofstream(manifest, std::ios::binary) << out.write();
    return out;
  }();
  return release;
}

std::uint64_t total_size(const vk::Release& release) {
  std::uint64_t total = 0;
  for (const auto& asset : release.files) total += asset.size;
  return total;
}

double best_verify = 0, best_openssl = 0, best_fetch = 0, best_curl = 0;

void record(double& best, double seconds) {
  if (best == 0 || seconds < best) best = seconds;
}

void BM_verify(benchmark::State& state) {
  const auto& release = verify_release();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto verified = vk::verify(kVerifyDir / "game", release);
    record(best_verify, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!verified) state.SkipWithError(verified.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_size(release)));
}

void BM_openssl_sha256(benchmark::State& state) {
  const auto& release = verify_release();
  std::string command = "cd " + (kVerifyDir / "game").string() + " && openssl dgst -sha256";
  for (const auto& asset : release.files) command += " " + asset.path;
  command += " >/dev/null";
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(command.c_str());
    record(best_openssl, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (rc != 0) state.SkipWithError("openssl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_size(release)));
}

constexpr std::uint64_t kObjectSize = std::uint64_t{1} << 30;

const vk::Chunk& fetch_object() {
  static const vk::Chunk object = [] {
    const fs::path marker = kFetchDir / "object.hash";
    if (fs::exists(marker)) {
      std::string hash = vk::os::read_file(marker).value_or("");
      if (hash.size() == 64 && fs::exists(kFetchDir / "objects" / hash)) return vk::Chunk{0, hash};
    }
    std::mt19937_64 random(11);
    std::string hash = make_file(kFetchDir / "objects" / "new", kObjectSize, random);
    fs::rename(kFetchDir / "objects" / "new", kFetchDir / "objects" / hash);
    std::ofstream(marker) << hash;
    return vk::Chunk{0, hash};
  }();
  return object;
}

struct Server {
  vk::test::ReleaseServer server{kFetchDir};
  vk::test::TestKey key = vk::test::make_key();
};

Server& server() {
  static Server s;
  return s;
}

void BM_fetch(benchmark::State& state) {
  // Release objects are at most 17 MiB; the size field is 32 bits, so the range asked for is
  // the whole file through an object record of its size (1 GiB fits).
  vk::Chunk object = fetch_object();
  object.size = static_cast<std::uint32_t>(kObjectSize);
  auto feed = vk::Feed::create(server().server.base(), server().key.public_hex());
  if (!feed) return state.SkipWithError(feed.error().text().c_str());
  std::vector<std::uint8_t> memory(kObjectSize);
  std::memset(memory.data(), 1, memory.size());  // pages present before the clock runs
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto reader = feed->fetch(object, 0, object.size);
    if (!reader) return state.SkipWithError(reader.error().text().c_str());
    std::size_t got = 0;
    for (;;) {
      auto n = (*reader)->read(
          std::span(memory).subspan(got, std::min<std::size_t>(1 << 20, memory.size() - got)));
      if (!n) return state.SkipWithError(n.error().text().c_str());
      if (*n == 0) break;
      got += *n;
    }
    record(best_fetch, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (got != kObjectSize) return state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObjectSize));
}

void BM_curl(benchmark::State& state) {
  std::string command =
      "curl -s -f -o /dev/null " + server().server.base() + "/objects/" + fetch_object().hash;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(command.c_str());
    record(best_curl, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (rc != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObjectSize));
}

// Each pair runs twice, alternating, so that neither side profits from running second.
BENCHMARK(BM_openssl_sha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_verify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_openssl_sha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_fetch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (best_verify > 0 && best_openssl > 0) {
    std::cout << "verify / openssl dgst -sha256 speed: " << best_openssl / best_verify << '\n';
  }
  if (best_fetch > 0 && best_curl > 0) {
    std::cout << "Feed::fetch / curl -o /dev/null speed: " << best_curl / best_fetch << '\n';
  }
  return 0;
}
