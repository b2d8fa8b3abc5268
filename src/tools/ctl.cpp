// voskelin-ctl [--limit MBPS] OP [CHANNEL]: one operation of the launcher without its window, for scripts,
// servers and tests. The reply goes to stdout, events and errors to stderr.
#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/text.h"
#include "main/action.h"
#include "main/console.h"
#include "os/arguments.h"

namespace {

// Kept apart from the second usage line because a call with wrong words prints this one alone; the
// help prints both.
constexpr std::string_view kUsage = "usage: voskelin-ctl [--limit MBPS] OP [CHANNEL]\n";
constexpr std::string_view kOtherUsage = "       voskelin-ctl --help | --version\n";

// One line per operation, a player's first, then those the window uses for itself; those `work`
// does not know are never shown.
constexpr std::pair<std::string_view, std::string_view> kOperations[] = {
    {"check", "ask for the latest release: the snapshot with latest, title, notes and update"},
    {"apply",
     "install or update to the latest release, resuming a paused one; the snapshot. When the "
     "latest is the installed version, this is the repair: the files that fail the check are "
     "mended (the reply counts them in mended)"},
    {"verify", "check the installed files against their release; the snapshot, and \"Файлы в порядке\" "
               "on stderr when it is a terminal"},
    {"play", "start the installed game and wait for it to end; the snapshot"},
    {"rollback", "make the previous version current again; the snapshot"},
    {"local", "what is installed on the channel: the snapshot"},
    {"size", "the bytes that uninstall frees: builds, downloads and records of the channel"},
    {"uninstall", "remove the channel's builds, downloads and records; the snapshot"},
    {"folder", "the games folder, where the channel folders live, and its free space: {\"path\",\"free\"}"},
    {"move", "move PATH: move the channel folders to PATH and make it the games folder, as folder replies"},
    {"import",
     "import PATH [CHANNEL]: install the latest release from a copy of the game in PATH (never changed), "
     "downloading only what it lacks; the snapshot with downloaded"},
    {"launcher_check", "ask whether a newer launcher is published; the launcher reply"},
    {"launcher_update", "fetch and check a newer launcher, run at the next start; the launcher reply"},
    {"site", "open the game's web site in the browser; the snapshot"},
    {"news", "open the game's news page in the browser; the snapshot"},
    {"download", "open the storefront's download page in the browser; the snapshot"},
    {"privacy", "open the privacy page in the browser; null"},
    {"stats_status", "whether usage statistics are on: true or false"},
    {"stats_on", "switch usage statistics on; true"},
    {"stats_off", "switch usage statistics off; false"},
};
constexpr std::pair<std::string_view, std::string_view> kWindowOperations[] = {
    {"pause", "answers null; in voskelin-ctl, Ctrl-C pauses a running apply"},
    {"limit", "set the download limit to MBPS of --limit (none without it); null"},
    {"stats_open", "record that the launcher was opened (sent only with statistics on); null"},
};

// Help lines fit an 80-column terminal, and a manual page's text column.
constexpr std::size_t kWidth = 78;

// Builds the whole help text in memory: usage, introduction, the two operation tables, then the
// notes on output and exit status. The tables hold only the wording; `vk::operation_names` decides
// which of their rows appear.
std::string help() {
  // An empty URL means that no release server is built in, and the introduction then says so in
  // place of the address.
  std::string_view server = vk::config::release_url;
  // The inner format fills in the data folder's name and the server before `wrap` runs, so the
  // line breaks take the real lengths of both into account.
  std::string out = fmt::format(
      "{}{}\n{}\n\nOperations:\n", kUsage, kOtherUsage,
      vk::wrap(fmt::format("Runs one operation of the Voskelin launcher without its window, with the "
                           "launcher's data folder ($XDG_DATA_HOME, else ~/.local/share, then {}) and its "
                           "built-in release server ({}). CHANNEL is stable (the default) or beta. "
                           "--limit MBPS caps the downloads of the operation at MBPS megabytes (a "
                           "million bytes) a second in all; 0 is no limit.",
                           vk::config::app_id, server.empty() ? "none: storefront mode" : server),
               kWidth));
  std::vector<std::string_view> names = vk::operation_names();
  std::size_t width = 0;
  // The widest of all known names sets the column, even one without a line in a table, so both
  // tables line up with each other.
  for (auto name : names) width = std::max(width, name.size());
  // The parameter is `auto` because the two tables are arrays of different lengths and so of
  // different types.
  auto rows = [&](const auto& operations) {
    std::string text;
    for (const auto& [name, line] : operations) {
      if (std::find(names.begin(), names.end(), name) == names.end()) continue;
      // Two spaces, the padded name and two more spaces make the indent of `width + 4`. With a
      // longest name of 15 characters, descriptions start after 19 columns and wrap within 78 - 19
      // = 59. The subtraction is unsigned, so a name of more than 74 characters would make it wrap
      // round to a huge width.
      text += fmt::format("  {:<{}}  {}\n", name, width, vk::wrap(line, kWidth - width - 4, width + 4));
    }
    return text;
  };
  // An operation without a line here is left out, and the test of the help finds it missing.
  out += fmt::format("{}\nOperations that the launcher's window uses for itself:\n{}", rows(kOperations),
                     rows(kWindowOperations));
  // The notes are passed as arguments, so the braces of their JSON sample print as they stand;
  // inside the format string they would have to be doubled. The example stays outside `wrap` to
  // keep its own line and indent.
  out += fmt::format(
      "\n{}\n\nExample:\n  voskelin-ctl apply beta\n\n{}\n",
      vk::wrap(
             "The reply goes to stdout as one line of JSON, and nothing else does: what the game "
             "started by play writes to its standard output goes to stderr. Progress goes to stderr: "
             "a one-line bar on a terminal, {\"event\":…,\"payload\":…} lines of JSON otherwise. "
             "Ctrl-C during apply pauses it; the next apply resumes from the last verified chunk. The "
             "operations that open the browser fail with \"Не удалось открыть браузер\" and the "
             "system's reason when none can be opened.",
             kWidth),
      vk::wrap(
             "Exit status: 0 with the reply on stdout; 1 when the operation fails (its error line on "
             "stderr); 2 when the arguments do not fit: an unknown operation or channel (its error "
             "line on stderr) or words that do not fit the usage line (that line on stderr); 3 when "
             "Ctrl-C paused apply (its error line on stderr; the next apply resumes).",
             kWidth));
  return out;
}

}  // namespace

// Answers the two information options itself, and otherwise has `console_call` read the words and
// `run_console` carry out the call, whose result becomes the exit status.
int main(int argc, char** argv) {
  const std::vector<std::string> words = vk::os::arguments(argc, argv);
  // These options count at any position and before the other words are judged: `apply --help`
  // prints the help and starts nothing, and of `--version --help` the first one wins. A path given
  // to `move` or `import` therefore cannot be spelled exactly `-h`; `./-h` works.
  for (std::string_view word : words) {
    if (word == "--help" || word == "-h") {
      std::cout << help();
      return vk::kExitOk;
    }
    if (word == "--version") {
      std::cout << "voskelin-ctl " << vk::config::launcher_version << "\n";
      return vk::kExitOk;
    }
  }
  // The views point into `words`, which lives until `main` returns, so they stay valid while the
  // call runs. Keep `words` a named variable of this scope.
  auto call = vk::console_call(std::vector<std::string_view>(words.begin(), words.end()));
  if (!call) {
    // An empty error stands for words that have no message of their own, and the usage line is
    // then the only output. Otherwise it follows the message. Both go to stderr, so a script
    // reading stdout gets nothing from a refused call.
    if (!call.error().empty()) std::cerr << call.error() << '\n';
    std::cerr << kUsage;
    return vk::kExitUsage;
  }
  return vk::run_console(vk::standard_app(), *call);
}
