// A small coverage-guided mutation fuzzer. The targets and the launcher's libraries are built
// with -fsanitize-coverage=trace-pc (this file is not): the compiler calls
// __sanitizer_cov_trace_pc() on every edge, and the pair of the last two call sites marks one
// place in a map of counters. An input that reaches a place not reached before, or one that
// reaches it a new number of times (in powers of two), joins the corpus.
//
//   fuzz_TARGET [-runs=N] [-max_total_time=SECONDS] [-max_len=BYTES] [-seed=N] [-timeout=SECONDS]
//               [-save=DIR] [-artifact_prefix=PATH] CORPUS_DIR_OR_FILE...
//
// Every given file (and every file of a given folder) runs first; with -runs or
// -max_total_time the mutation rounds follow. New inputs go to -save when given. A fault writes
// the input to PREFIX + "crash-" + its hash ("timeout-" for one that ran too long) and ends the
// program with the fault's own status.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz/driver.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMapSize = 1 << 16;
std::array<std::uint8_t, kMapSize> hits;
std::uintptr_t previous_site = 0;

// The input being run and where a fault leaves it: kept in plain storage for the signal handler.
const std::uint8_t* current_data = nullptr;
std::size_t current_size = 0;
char artifact_prefix[4096] = "";

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  auto site = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++hits[(site ^ previous_site) & (kMapSize - 1)];
  previous_site = site >> 1;
}

namespace {

std::uint64_t fnv1a(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

// Writes the current input to PREFIX + kind + hash; async-signal-safe.
void leave_input(const char* kind) {
  static const char digits[] = "0123456789abcdef";
  char path[4200];
  std::size_t n = 0;
  for (const char* p = artifact_prefix; *p != '\0' && n < 4096; ++p) path[n++] = *p;
  for (const char* p = kind; *p != '\0'; ++p) path[n++] = *p;
  std::uint64_t h = fnv1a(current_data, current_size);
  for (int shift = 60; shift >= 0; shift -= 4) path[n++] = digits[(h >> shift) & 0xf];
  path[n] = '\0';
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (std::size_t done = 0; done < current_size;) {
    ssize_t w = ::write(fd, current_data + done, current_size - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
  const char note[] = "fuzz: the input is in ";
  (void)!::write(2, note, sizeof note - 1);
  (void)!::write(2, path, n);
  (void)!::write(2, "\n", 1);
}

void on_fault(int signal) {
  leave_input(signal == SIGALRM ? "timeout-" : "crash-");
  ::signal(signal == SIGALRM ? SIGABRT : signal, SIG_DFL);
  ::raise(signal == SIGALRM ? SIGABRT : signal);
}

extern "C" void on_sanitizer_death() { leave_input("crash-"); }

void catch_faults() {
  // A stack overflow needs a stack of its own for the handler.
  static std::vector<char> alternate(1 << 16);
  stack_t stack{};
  stack.ss_sp = alternate.data();
  stack.ss_size = alternate.size();
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_handler = on_fault;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer reports these itself, and its death callback leaves the input.
  const int signals[] = {SIGILL, SIGABRT, SIGALRM};
#else
  const int signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGALRM};
#endif
  for (int s : signals) ::sigaction(s, &action, nullptr);
}

// How often a place was reached, as one of 8 classes.
std::uint8_t bucket(std::uint8_t count) {
  if (count == 0) return 0;
  if (count < 4) return static_cast<std::uint8_t>(1u << (count - 1));
  if (count < 8) return 8;
  if (count < 16) return 16;
  if (count < 32) return 32;
  if (count < 128) return 64;
  return 128;
}

struct Options {
  std::uint64_t runs = 0;
  double seconds = 0;
  std::size_t max_len = 4096;
  std::uint64_t seed = 1;
  unsigned timeout = 10;
  std::string save;
  std::vector<std::string> inputs;
};

bool option(std::string_view arg, std::string_view name, std::string& value) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  value = std::string(arg.substr(name.size() + 1));
  return true;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string v;
    if (option(arg, "-runs", v)) {
      o.runs = std::stoull(v);
    } else if (option(arg, "-max_total_time", v)) {
      o.seconds = std::stod(v);
    } else if (option(arg, "-max_len", v)) {
      o.max_len = std::max<std::size_t>(1, std::stoull(v));
    } else if (option(arg, "-seed", v)) {
      o.seed = std::stoull(v);
    } else if (option(arg, "-timeout", v)) {
      o.timeout = static_cast<unsigned>(std::stoul(v));
    } else if (option(arg, "-save", v)) {
      o.save = v;
    } else if (option(arg, "-artifact_prefix", v)) {
      std::snprintf(artifact_prefix, sizeof artifact_prefix, "%s", v.c_str());
    } else if (arg.starts_with("-")) {
      std::fprintf(stderr, "fuzz: unknown option %s\n", argv[i]);
      std::exit(2);
    } else {
      o.inputs.emplace_back(arg);
    }
  }
  return o;
}

using Input = std::vector<std::uint8_t>;

std::vector<Input> load(const std::vector<std::string>& paths) {
  std::vector<fs::path> files;
  for (const auto& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (const auto& entry : fs::directory_iterator(p, ec)) {
        if (entry.is_regular_file(ec)) files.push_back(entry.path());
      }
    } else {
      files.emplace_back(p);
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<Input> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "fuzz: cannot read %s\n", f.c_str());
      std::exit(2);
    }
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

class Fuzzer {
 public:
  explicit Fuzzer(const Options& options) : options_(options), random_(options.seed) {}

  // Runs one input; true when it reached something new.
  bool run(const Input& input) {
    hits.fill(0);
    previous_site = 0;
    current_data = input.data();
    current_size = input.size();
    ::alarm(options_.timeout);
    vk::fuzz::fuzz_one(input);
    ::alarm(0);
    ++executed_;
    bool fresh = false;
    for (std::size_t i = 0; i < kMapSize; ++i) {
      std::uint8_t b = bucket(hits[i]);
      if ((seen_[i] | b) != seen_[i]) {
        seen_[i] |= b;
        fresh = true;
      }
    }
    return fresh;
  }

  void add(Input input, bool save) {
    if (save && !options_.save.empty()) {
      char name[32];
      std::snprintf(name, sizeof name, "%016llx",
                    static_cast<unsigned long long>(fnv1a(input.data(), input.size())));
      std::ofstream(fs::path(options_.save) / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    }
    corpus_.push_back(std::move(input));
  }

  Input mutate() {
    Input out = corpus_.empty() ? Input{} : corpus_[pick(corpus_.size())];
    for (std::size_t rounds = 1 + pick(4); rounds > 0; --rounds) mutate_once(out);
    if (out.size() > options_.max_len) out.resize(options_.max_len);
    return out;
  }

  std::size_t corpus_size() const { return corpus_.size(); }
  std::uint64_t executed() const { return executed_; }
  std::size_t places() const {
    return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(), [](std::uint8_t b) { return b != 0; }));
  }

 private:
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random_() % n); }

  void mutate_once(Input& data) {
    auto words = vk::fuzz::dictionary();
    switch (pick(9)) {
      case 0:  // flip a bit
        if (!data.empty()) data[pick(data.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:  // set a byte, often to an interesting one
        if (!data.empty()) {
          static constexpr std::uint8_t special[] = {0, 0x1b, 0x7f, 0x80, 0xc0, 0xef, 0xff, '"', '\\', '0', '9'};
          data[pick(data.size())] = pick(2) ? special[pick(sizeof special)] : static_cast<std::uint8_t>(random_());
        }
        break;
      case 2:  // insert a byte
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(pick(data.size() + 1)),
                    static_cast<std::uint8_t>(random_()));
        break;
      case 3:  // erase a range
        if (!data.empty()) {
          std::size_t at = pick(data.size());
          std::size_t n = 1 + pick(std::min<std::size_t>(data.size() - at, 16));
          data.erase(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        break;
      case 4:    // a word of the target
      case 5: {  // the same, several times (nesting, long lists)
        if (words.empty()) break;
        std::string_view word = words[pick(words.size())];
        std::size_t times = pick(9) == 5 ? 1 + pick(200) : 1;
        std::size_t at = pick(data.size() + 1);
        std::string text;
        for (std::size_t i = 0; i < times; ++i) text += word;
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), text.begin(), text.end());
        break;
      }
      case 6:  // repeat a piece in place
        if (!data.empty()) {
          std::size_t at = pick(data.size());
          std::size_t n = 1 + pick(std::min<std::size_t>(data.size() - at, 32));
          Input piece(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
          for (std::size_t times = 1 + pick(64); times > 0 && data.size() < options_.max_len; --times) {
            data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
          }
        }
        break;
      case 7:  // splice with another input
        if (!corpus_.empty()) {
          const Input& other = corpus_[pick(corpus_.size())];
          std::size_t keep = pick(data.size() + 1);
          std::size_t from = pick(other.size() + 1);
          data.resize(keep);
          data.insert(data.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        }
        break;
      default:  // cut the end
        if (!data.empty()) data.resize(pick(data.size()));
        break;
    }
  }

  const Options& options_;
  std::mt19937_64 random_;
  std::vector<Input> corpus_;
  std::array<std::uint8_t, kMapSize> seen_{};
  std::uint64_t executed_ = 0;
};

}  // namespace

namespace vk::fuzz {

const std::filesystem::path& scratch_folder() {
  struct Folder {
    Folder() {
      path = fs::temp_directory_path() / ("vk-fuzz-" + std::to_string(::getpid()));
      fs::create_directories(path);
    }
    ~Folder() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
    fs::path path;
  };
  static const Folder folder;
  return folder.path;
}

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: check failed: %s\n", what);
  std::abort();
}

}  // namespace vk::fuzz

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_set_death_callback(void (*callback)());
#endif

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  catch_faults();
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(on_sanitizer_death);
#endif
  Fuzzer fuzzer(options);
  for (Input& input : load(options.inputs)) {
    bool fresh = fuzzer.run(input);
    fuzzer.add(std::move(input), false);
    (void)fresh;
  }
  std::fprintf(stderr, "fuzz: %zu inputs of the corpus ran, %zu places reached\n", fuzzer.corpus_size(),
               fuzzer.places());
  if (options.runs == 0 && options.seconds <= 0) return 0;

  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  std::uint64_t round = 0;
  while ((options.runs == 0 || round < options.runs) && (options.seconds <= 0 || elapsed() < options.seconds)) {
    Input input = fuzzer.mutate();
    if (fuzzer.run(input)) fuzzer.add(std::move(input), true);
    ++round;
  }
  std::fprintf(stderr, "fuzz: %llu mutations in %.1f s, corpus %zu, %zu places reached\n",
               static_cast<unsigned long long>(round), elapsed(), fuzzer.corpus_size(), fuzzer.places());
  return 0;
}
