// voskelin-release catalog and publish: a game build to a release document and its download
// objects, and for publish the signed document too, written last.
#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <set>
#include <system_error>

#include "base/progress_bar.h"
#include "base/signature.h"
#include "base/version.h"
#include "lib/catalog.h"
#include "lib/platform.h"
#include "os/terminal.h"
#include "os/whole_file.h"
#include "tools/release_tool.h"

namespace vk::tool {
namespace {

namespace fs = std::filesystem;

std::string mib(std::uint64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / 1048576.0);
}

// What the release will be refused for, found before a single file of the game is read.
Result<void> check_build(const fs::path& game, const std::string& platform, const std::string& channel,
                         const std::string& version) {
  if (channel != "stable" && channel != "beta") return fail("Не тот канал или платформа");
  auto executable = binary(platform);
  if (!executable) {
    return fail("Не тот канал или платформа",
                Error(fmt::format("unknown platform \"{}\": windows, linux or mac", platform)));
  }
  VK_TRY(number(version));
  fs::path path = game / *executable;
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) {
    return fail("В выпуске нет игры", Error(fmt::format("no regular file {}", path.string())));
  }
  if (fs::file_size(path, ec) == 0 || ec) {
    return fail("В выпуске нет игры", Error(fmt::format("{} is empty", path.string())));
  }
  return {};
}

// Refuses a version lower than the one the folder already holds for the channel and platform.
Result<void> check_not_older(const fs::path& signed_path, const std::string& version) {
  std::error_code ec;
  if (!fs::exists(signed_path, ec)) return {};
  const std::string hint = "pass --allow-older to publish it anyway";
  auto body = os::read_file(signed_path);
  if (!body) return fail(fmt::format("cannot read {} ({})", signed_path.string(), hint), body.error());
  auto published = Release::read(std::string_view(*body).substr(std::min(body->size(), kSignatureSize)));
  if (!published) {
    return fail(fmt::format("{} is not a signed release document ({})", signed_path.string(), hint),
                published.error());
  }
  auto old_number = number(published->version);
  if (!old_number) {
    return fail(fmt::format("the published version in {} is unreadable ({})", signed_path.string(), hint),
                old_number.error());
  }
  if (*number(version) < *old_number) {
    return fail(fmt::format("version {} is lower than {}, already published in {}; {}", version,
                            published->version, signed_path.string(), hint));
  }
  return {};
}

// The names in the objects folder before the release is built.
std::set<std::string> present_objects(const fs::path& objects) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(objects, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// What a publisher wants to know at the end: how much, and what is new to upload.
void print_summary(const Release& release, const std::set<std::string>& before, const fs::path& publication,
                   const fs::path& signed_path) {
  std::uint64_t bytes = 0, new_bytes = 0;
  std::set<std::string> all, fresh;
  for (const Asset& asset : release.files) {
    bytes += asset.size;
    for (const Chunk& object : asset.objects) {
      if (!all.insert(object.hash).second) continue;
      if (!before.contains(object.hash)) {
        fresh.insert(object.hash);
        new_bytes += object.size;
      }
    }
  }
  std::string text = fmt::format(
      "Published {} {} for {}: {} files, {}.\n"
      "Objects: {} written ({}), {} already in {}.\n"
      "Upload {} first, then {} last.\n",
      release.channel, release.version, release.platform, release.files.size(), mib(bytes), fresh.size(),
      mib(new_bytes), all.size() - fresh.size(), (publication / "objects").string(),
      (publication / "objects").string(), signed_path.string());
  std::fputs(text.c_str(), stderr);
}

int build(const Args& args, bool sign) {
  std::optional<ed25519::SecretKey> key;
  if (sign) {
    // The key is read first, so that a wrong key file costs no pass over the game.
    auto read = read_secret_key(*args.get("key"));
    if (!read) return report(read.error().text());
    key = *read;
  }
  const fs::path game = args.positional[0];
  const fs::path publication = args.positional[1];
  const std::string platform = *args.get("platform");
  const std::string channel = *args.get("channel");
  const std::string version = *args.get("version");
  const fs::path signed_path = publication / (channel + "-" + platform + ".signed");
  if (auto checked = check_build(game, platform, channel, version); !checked) {
    return report(checked.error().text());
  }
  if (sign && !args.has("allow-older")) {
    if (auto checked = check_not_older(signed_path, version); !checked) return report(checked.error().text());
  }

  const bool terminal = os::stderr_is_terminal();
  std::set<std::string> before =
      terminal ? present_objects(publication / "objects") : std::set<std::string>{};
  CatalogOptions options;
  std::optional<ProgressBar> bar;
  if (terminal) {
    bar.emplace(stderr);
    options.progress = [&](std::uint64_t done, std::uint64_t total) { bar->update("", done, total); };
  }
  auto release = catalog(game, publication, platform, channel, version, args.get("title").value_or(""),
                         args.get("notes").value_or(""), options);
  bar.reset();
  if (!release) return report(release.error().text());
  std::string document = release->write();
  if (key) {
    ed25519::Signature signature = ed25519::sign(*key, document);
    key->fill(0);
    std::string body(signature.begin(), signature.end());
    body += document;
    if (auto saved = os::save(signed_path, body); !saved) return report(saved.error().text());
    if (terminal) print_summary(*release, before, publication, signed_path);
  }
  std::cout << document << '\n';
  return kOk;
}

int catalog_run(const Args& args) { return build(args, false); }
int publish_run(const Args& args) { return build(args, true); }

const Option kPlatform = {"platform", "P", true, "the game's platform: linux, windows or mac"};
const Option kChannel = {"channel", "C", true, "the update channel: stable or beta"};
const Option kVersion = {"version", "V", true, "the game's version: 3 or 4 numbers, e.g. 1.4.0"};
const Option kTitle = {"title", "T", false, "the title the launcher shows (default empty)"};
const Option kNotes = {"notes", "N", false, "the release notes the launcher shows (default empty)"};
const Operand kGame = {"GAME_DIR", "the game build; it must hold the executable (voskelin.x86_64 on linux)"};
const Operand kPublication = {"PUB_DIR", "the folder the release server serves; created when missing"};

}  // namespace

const Command kCatalog = {
    .name = "catalog",
    .summary = "build a release: write its objects, print its unsigned document",
    .description =
        "Cuts every file of GAME_DIR into chunks, writes the download objects into PUB_DIR/objects\n"
        "(one file per object, named by its SHA-256) and prints the release document on stdout.\n"
        "Nothing is signed: sign the document with sign, or use publish, which does both.\n"
        "The executable must be named voskelin.x86_64 (linux), voskelin.exe (windows) or\n"
        "voskelin.app/Contents/MacOS/Воскелин (mac); .DS_Store files are left out and symbolic links\n"
        "are refused. On a terminal a progress bar shows on stderr.",
    .options = {kPlatform, kChannel, kVersion, kTitle, kNotes},
    .operands = {kGame, kPublication},
    .example =
        "voskelin-release catalog --platform linux --channel beta --version 1.5.0 \\\n"
        "      build/ pub/ > beta.json",
    .run = catalog_run,
};

const Command kPublish = {
    .name = "publish",
    .summary = "build and sign a release: its objects, then CHANNEL-PLATFORM.signed",
    .description =
        "Does what catalog does, then signs the document and writes it as\n"
        "PUB_DIR/CHANNEL-PLATFORM.signed, after every object. The platform, channel, version,\n"
        "executable and key are checked before anything is written, and a version lower than the one\n"
        "already published in PUB_DIR for the channel and platform is refused unless --allow-older\n"
        "is given. The unsigned document goes to stdout; on a terminal a progress bar and a summary\n"
        "show on stderr. Upload PUB_DIR/objects first and the .signed file last.",
    .options = {{"key", "FILE", true, "the secret key file written by keygen"},
                kPlatform,
                kChannel,
                kVersion,
                kTitle,
                kNotes,
                {"allow-older", "", false, "publish even below the version already published"}},
    .operands = {kGame, kPublication},
    .example =
        "voskelin-release publish --key release.key --platform linux \\\n"
        "      --channel stable --version 1.4.0 --title \"Зима\" --notes \"Снег\" \\\n"
        "      build/ pub/ > /dev/null",
    .run = publish_run,
};

}  // namespace vk::tool
