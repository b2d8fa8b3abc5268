// What the window shows and how: its configuration, and the launcher's own as the build sets it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "main/app.h"
#include "main/embedded.h"

namespace vk {

struct ShellConfig {
  std::string title;                     // the window title
  std::string app_id;                    // the application identifier (program name, window class, icon name)
  std::string product;                   // the product name shown by the desktop
  int width = 0, height = 0;             // initial inner size
  int min_width = 0, min_height = 0;     // minimum inner size
  const EmbeddedFile* assets = nullptr;  // served under app://main/
  std::string start = "index.html";      // the page the window opens on
  std::string csp;                       // Content-Security-Policy of every response
  std::string_view icon_png;             // the window icon
  std::filesystem::path web_data;        // where the web view keeps local storage
  std::filesystem::path window_size;     // where the size the player left the window at is kept
  // Test hooks, set only in builds with them: each reply of `action`, the page's text after it
  // and the result of `script` are appended to `probe` as JSON lines; `script` is the body of
  // an async function run in the page once it has loaded.
  std::optional<std::filesystem::path> probe;
  std::optional<std::string> script;
  // Test hooks: the folder chooser opens in `choose`, tells the probe {"chooser":TITLE} once it
  // is shown, and SIGUSR1 answers it with its current folder as a player's "Выбрать" would.
  std::optional<std::filesystem::path> choose;
};

// The launcher's one window. Title and product "Воскелин", the application identifier, 1040 x 680 (at least
// 760 x 550), the embedded page and icon, the content security policy, and the web view's own folder
// "webview" in the data folder, its size kept in "window.json" there. In builds with the test hooks they come from VOSKELIN_TEST_PROBE
// and VOSKELIN_TEST_SCRIPT and stay off unless those are set. Fails when the page or the icon is
// not embedded or the data folder is unknown.
Result<ShellConfig> launcher_window(const App& app);

}  // namespace vk
