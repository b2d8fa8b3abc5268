#include "main/snapshot.h"

#include <cstdlib>
#include <system_error>

#include "base/version.h"
#include "lib/feed.h"
#include "lib/platform.h"
#include "lib/release.h"
#include "lib/state.h"
#include "os/file.h"
#include "os/path_text.h"
#include "os/paths.h"
#include "os/whole_file.h"
#include "self_update/handoff.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// Text of nothing but white space gives an empty view. The result points into `text`, which must
// outlive it: " 7\n" has first = last = 1, so one character is kept.
std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

constexpr std::size_t kTitleCharacters = 200;
constexpr std::size_t kNotesBytes = 16 * 1024;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first `bytes` bytes of UTF-8 `text`, less a character they would cut in two.
std::string_view whole_characters(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && continuation(text[bytes])) --bytes;
  return text.substr(0, bytes);
}

// Of a stored document, this much is read for its heading first; all of it only when the
// heading is longer.
constexpr std::size_t kHead = 1 << 20;

// The heading of the stored release document at `path`; none when it cannot be read.
std::optional<Heading> stored_heading(const fs::path& path) {
  auto file = os::File::open(path, os::File::Mode::read);
  if (!file) return std::nullopt;
  std::string head(kHead, '\0');
  std::size_t size = 0;
  while (size < head.size()) {
    auto got = file->read(std::span(reinterpret_cast<std::uint8_t*>(head.data()) + size, head.size() - size));
    if (!got) return std::nullopt;
    if (*got == 0) break;
    size += *got;
  }
  head.resize(size);
  if (auto heading = read_heading(head)) return *heading;
  if (size < kHead) return std::nullopt;
  auto whole = os::read_file(path, kMaxSignedDocument);
  if (!whole) return std::nullopt;
  auto heading = read_heading(*whole);
  return heading ? std::optional<Heading>(std::move(*heading)) : std::nullopt;
}

// The `error_code` form does not throw, so a path that is missing or cannot be reached simply
// counts as no file.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::string page_title(std::string_view title) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < title.size(); ++i) {
    if (!continuation(title[i]) && characters++ == kTitleCharacters) return std::string(title.substr(0, i));
  }
  return std::string(title);
}

std::string page_notes(std::string_view notes) { return std::string(whole_characters(notes, kNotesBytes)); }

std::optional<std::string> is_child() {
  const char* value = std::getenv(self_update::kChildMarker);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<fs::path> bundled() {
  // The hand-off starts a child copy from a temporary folder with the home folder as its
  // working directory.
  if (is_child()) return os::working_directory();
  VK_TRY_ASSIGN(auto exe, os::executable_path());
  fs::path parent = exe.parent_path();
  if (parent.empty()) return fail("Нет каталога");
  return parent;
}

Result<Snapshot> snapshot(const fs::path& games, std::string_view channel, const Settings& settings) {
  fs::path channel_dir = games / os::to_path(channel);
  VK_TRY_ASSIGN(auto state, State::load(channel_dir));
  bool managed = state.current.has_value();

  fs::path candidate;
  if (managed) {
    candidate = channel_dir / os::to_path(*state.current);
  } else {
    VK_TRY_ASSIGN(auto home, bundled());
    candidate = home;
  }
  VK_TRY_ASSIGN(auto exe, binary(settings.platform));
  bool present = regular_file(candidate / os::to_path(exe));

  Snapshot out;
  out.managed = managed;
  if (managed) {
    out.installed = present;
    // A repaired copy of a version is named after it with a suffix behind a "-".
    std::string_view current = *state.current;
    std::string_view text = current.substr(0, current.find('-'));
    if (present && number(text)) out.version = std::string(text);
    // What the page shows of the build in use when no server tells of a release.
    if (out.version) {
      if (auto heading = stored_heading(channel_dir / os::to_path(*state.current + ".json"))) {
        out.title = page_title(heading->title);
        out.notes = page_notes(heading->notes);
      }
    }
  } else {
    // A copy next to the launcher only ever counts on the stable channel.
    out.installed = present && channel == "stable";
    if (out.installed) {
      if (auto file = os::read_file(candidate / "voskelin.version", 4096)) {
        std::string_view text = trim(*file);
        if (number(text)) out.version = std::string(text);
      }
    }
  }
  out.previous = state.previous.has_value();
  out.server = !settings.release_url.empty();
  out.platform = settings.platform;
  out.launcher = settings.version;
  if (out.installed) out.game = std::move(candidate);
  return out;
}

json::Value Snapshot::to_json() const {
  json::Value out = json::Value::object();
  out["installed"] = installed;
  out["version"] = version ? json::Value(*version) : json::Value(nullptr);
  out["managed"] = managed;
  out["previous"] = previous;
  out["server"] = server;
  out["platform"] = platform;
  out["launcher"] = launcher;
  if (title) out["title"] = *title;
  if (notes) out["notes"] = *notes;
  return out;
}

}  // namespace vk
