#include "main/startup.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/config.h"
#include "lib/feed.h"
#include "main/shell.h"
#include "main/snapshot.h"
#include "main/shell_config.h"
#include "self_update/handoff.h"

namespace vk {
namespace {

// Kept in the program although nothing reads it at run time.
[[gnu::used]] const char* const kVersionMarker = config::launcher_version_marker;

// The version of a newer launcher stored in the data folder that a start would run instead.
std::optional<std::string> waiting_launcher(const App& app) {
  auto data = app.data_folder();
  if (!data) return std::nullopt;
  auto feed = Feed::create(app.settings.release_url, app.settings.release_key);
  if (!feed) return std::nullopt;
  return self_update::waiting_version(*feed, *data / "launcher", app.settings);
}

}  // namespace

std::optional<int> answer_command_line(const App& app, const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  if (words.size() == 1 && words[0] == "--version") {
    // The version that a start runs: a stored update's, with the installed one beside it.
    if (auto waiting = waiting_launcher(app)) {
      std::printf("voskelin-launcher %s (installed: %s)\n", waiting->c_str(), app.settings.version.c_str());
    } else {
      std::printf("voskelin-launcher %s\n", app.settings.version.c_str());
    }
    return 0;
  }
  if (words.size() == 1 && (words[0] == "--help" || words[0] == "-h")) {
    std::fputs(
        "usage: voskelin-launcher [--version | --help]\n\n"
        "The launcher of the game Voskelin: one window that installs, updates, verifies,\n"
        "repairs, rolls back and starts the game from the signed releases of its release\n"
        "server.\n\n"
        "  --version   print the launcher's version and exit: that of a newer launcher\n"
        "              that waits to run at the next start, and the installed one\n"
        "  --help, -h  print this help and exit\n\n"
        "Exit status: 0 after the window was closed, 101 when it cannot be opened (the\n"
        "reason on stderr), 2 when the arguments do not fit (the usage line on stderr).\n",
        stdout);
    return 0;
  }
  std::fputs("usage: voskelin-launcher [--version | --help]\n", stderr);
  return 2;
}

std::optional<os::Exit> handed_off(const App& app) {
  // A copy started by a hand-off never hands off again.
  if (is_child()) return std::nullopt;
  auto data = app.data_folder();
  if (!data) return std::nullopt;
  std::filesystem::path folder = *data / "launcher";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return std::nullopt;
  auto feed = Feed::create(app.settings.release_url, app.settings.release_key);
  if (!feed) return std::nullopt;
  auto home = bundled();
  if (!home) return std::nullopt;
  return self_update::handoff(*feed, folder, *home, app.settings).value_or(std::nullopt);
}

int run_launcher(App& app, const std::vector<std::string>& words) {
  // 0. The command line, answered without a display and before any hand-off.
  if (auto status = answer_command_line(app, words)) return *status;

  // 1. The application context.
  auto window = launcher_window(app);
  if (!window) {
    std::fprintf(stderr, "voskelin-launcher: cannot build the application context: %s\n",
                 window.error().text().c_str());
    return 101;
  }

  // 2. Before any window exists: a stored newer launcher may run instead, as a child copy.
  if (auto end = handed_off(app)) {
    // A quit ends this process as it ended the child, so that a shell sees the Ctrl-C.
    if (end->signal != 0) os::end_by(end->signal);
    return static_cast<int>(end->code);
  }

  // 3. The window, until it is closed.
  ShellEnd end = run_shell(app, *window);
  int status = 0;
  if (!end.result) {
    std::string line = "Не удалось открыть лаунчер: " + end.result.error().text() + "\n";
    std::fputs(line.c_str(), stderr);
    status = 101;
  }
  // Operations still running use `app`, and the web engine and GLib keep threads of their own
  // past the window's end: end without destructors, which would free what those threads still
  // use (seen as a heap corruption at exit now and then). Every file is complete by now; an
  // install cut off this way resumes at its next start.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace vk
