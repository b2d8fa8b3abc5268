// The snapshot: what is installed in a channel and what the page can offer, read from the
// disk alone; and the launcher's home folder, where a game it did not install is looked for.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "lib/settings.h"

namespace vk {

struct Snapshot {
  bool installed = false;
  std::optional<std::string> version;  // the installed version, when one is known
  bool managed = false;                // the state file names a current version
  bool previous = false;               // the state file names a previous version
  bool server = false;                 // a release server is configured
  std::string platform;
  std::string launcher;  // the launcher's own version
  // The release of the build in use, as its stored document tells it (cut for the page): its
  // title and notes, when the launcher installed the game and the document reads.
  std::optional<std::string> title, notes;
  // The installed game's folder; present exactly when `installed` is true. Not sent to the page.
  std::optional<std::filesystem::path> game;

  // V: the version as the usage messages quote it, "" when none is known.
  std::string version_text() const { return version.value_or(""); }

  // The object the page reads: installed, version (a string or null), managed, previous,
  // server, platform, launcher, in this order, then title and notes when they are known.
  json::Value to_json() const;
};

// The snapshot of channel folder `games`/`channel`. Fails only with the state file's error,
// the error of `bundled` or that of `binary`.
Result<Snapshot> snapshot(const std::filesystem::path& games, std::string_view channel,
                          const Settings& settings);

// A release's title and notes as the page is given them: a title of more than 200 characters
// is cut to its first 200, notes of more than 16 KB to the whole characters within 16 KB. The
// stored document keeps the whole text.
std::string page_title(std::string_view title);
std::string page_notes(std::string_view notes);

// Whether this process is a launcher copy started by the start-up hand-off: the value of the
// variable "VOSKELIN_LAUNCHER_CHILD" when it exists (an empty value marks a child too), else
// nullopt.
std::optional<std::string> is_child();

// The launcher's home folder: the working directory for a hand-off child, else the folder of
// the running executable ("Нет каталога" when its path has none).
Result<std::filesystem::path> bundled();

}  // namespace vk
