// voskelin-release catalog|publish [--key FILE] --platform P --channel C --version V
//   [--title T] [--notes N] GAME_DIR PUB_DIR
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "base/signature.h"
#include "lib/catalog.h"
#include "os/files.h"
#include "os/terminal.h"
#include "tools/release_tool.h"

namespace vk::tool {
namespace {

std::string amount(double bytes) {
  if (bytes >= 1e9) return fmt::format("{:.2f} GB", bytes / 1e9);
  if (bytes >= 1e6) return fmt::format("{:.1f} MB", bytes / 1e6);
  return fmt::format("{:.0f} kB", bytes / 1e3);
}

// A one-line progress bar on stderr, redrawn at most ten times a second.
class ProgressBar {
 public:
  void update(std::uint64_t done, std::uint64_t total) {
    auto now = std::chrono::steady_clock::now();
    if (done < total && now - drawn_ < std::chrono::milliseconds(100)) return;
    drawn_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    double speed = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    constexpr int kWidth = 30;
    int filled = total == 0 ? kWidth : static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * kWidth);
    std::string line = fmt::format("\r[{}{}] {} / {}  {}/s ", std::string(static_cast<std::size_t>(filled), '#'),
                                   std::string(static_cast<std::size_t>(kWidth - filled), '-'),
                                   amount(static_cast<double>(done)), amount(static_cast<double>(total)),
                                   amount(speed));
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    shown_ = true;
  }
  ~ProgressBar() {
    if (shown_) std::fputs("\n", stderr);
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point drawn_{};
  bool shown_ = false;
};

int build(const std::vector<std::string>& words, bool sign) {
  const std::string usage_text =
      std::string(sign ? "publish --key FILE " : "catalog ") +
      "--platform P --channel C --version V [--title T] [--notes N] GAME_DIR PUB_DIR";
  std::vector<std::string> known = {"platform", "channel", "version", "title", "notes"};
  if (sign) known.push_back("key");
  auto args = Args::parse(words, known);
  if (!args || args->positional.size() != 2 || !args->get("platform") || !args->get("channel") ||
      !args->get("version") || (sign && !args->get("key"))) {
    return usage(usage_text);
  }
  std::optional<ed25519::SecretKey> key;
  if (sign) {
    // The key is read first, so that a wrong key file costs no pass over the game.
    auto read = read_secret_key(*args->get("key"));
    if (!read) return report(read.error().text());
    key = *read;
  }
  const std::filesystem::path game = args->positional[0];
  const std::filesystem::path publication = args->positional[1];
  const std::string platform = *args->get("platform");
  const std::string channel = *args->get("channel");

  CatalogOptions options;
  std::optional<ProgressBar> bar;
  if (os::stderr_is_terminal()) {
    bar.emplace();
    options.progress = [&](std::uint64_t done, std::uint64_t total) { bar->update(done, total); };
  }
  auto release = catalog(game, publication, platform, channel, *args->get("version"),
                         args->get("title").value_or(""), args->get("notes").value_or(""), options);
  bar.reset();
  if (!release) return report(release.error().text());
  std::string document = release->write();
  if (key) {
    ed25519::Signature signature = ed25519::sign(*key, document);
    key->fill(0);
    std::string body(signature.begin(), signature.end());
    body += document;
    auto target = publication / (channel + "-" + platform + ".signed");
    if (auto saved = os::save(target, body); !saved) {
      return report(Error(target.string(), std::move(saved).error()).text());
    }
  }
  std::cout << document << '\n';
  return kOk;
}

}  // namespace

int catalog_command(const std::vector<std::string>& words) { return build(words, false); }

int publish_command(const std::vector<std::string>& words) { return build(words, true); }

}  // namespace vk::tool
