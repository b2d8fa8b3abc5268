// The feed's two heavy paths against their floors on this machine: `verify` over a 3 GiB folder
// against `openssl dgst -sha256` over the same files, and Feed::fetch of a 1 GiB object from a
// local release server into memory against `curl -o /dev/null` of the same URL. Test data is
// made once under /tmp and reused. The ratios of the medians are printed at the end (1.0 = as
// fast as the floor).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <vector>

#include "base/digest.h"
#include "lib/feed.h"
#include "lib/verify.h"
#include "os/whole_file.h"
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

// Wall times of every run of each side; the ratios compare medians, since other work on the
// machine makes single runs vary.
std::vector<double> verify_runs, openssl_runs, fetch_runs, curl_runs;

void record(std::vector<double>& runs, double seconds) { runs.push_back(seconds); }

double median(std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

void BM_verify(benchmark::State& state) {
  const auto& release = verify_release();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto verified = vk::verify(kVerifyDir / "game", release);
    record(verify_runs, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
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
    record(openssl_runs, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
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
    record(fetch_runs, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (got != kObjectSize) return state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObjectSize));
}

void BM_curl(benchmark::State& state) {
  std::string command =
      "curl -s -f -o /dev/null " + server().server.base() + "/objects/" + fetch_object().hash.str();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(command.c_str());
    record(curl_runs, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (rc != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObjectSize));
}

}  // namespace

int main(int argc, char** argv) {
  // The two sides of each pair alternate, so that a change of load on the machine hits both.
  auto add = [](const char* name, void (*run)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, run)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  };
  add("openssl_sha256", BM_openssl_sha256);
  for (int i = 0; i < 5; ++i) {
    add("verify", BM_verify);
    add("openssl_sha256", BM_openssl_sha256);
  }
  add("curl", BM_curl);
  for (int i = 0; i < 9; ++i) {
    add("fetch", BM_fetch);
    add("curl", BM_curl);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The first run of each side only fills the page cache.
  auto drop_first = [](std::vector<double> runs) {
    if (runs.size() > 1) runs.erase(runs.begin());
    return runs;
  };
  if (!verify_runs.empty() && openssl_runs.size() > 1) {
    std::cout << "verify / openssl dgst -sha256 speed (medians): "
              << median(drop_first(openssl_runs)) / median(verify_runs) << '\n';
  }
  if (!fetch_runs.empty() && curl_runs.size() > 1) {
    std::cout << "Feed::fetch / curl -o /dev/null speed (medians): "
              << median(drop_first(curl_runs)) / median(fetch_runs) << '\n';
  }
  return 0;
}
