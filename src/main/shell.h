// The window: a GTK window holding a web view that shows the embedded page, with the bridge
// that lets the page call `action` and hear events. The only code that knows GTK and WebKit.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "main/app.h"
#include "main/embedded.h"

namespace vk {

struct ShellConfig {
  std::string title;       // the window title
  std::string app_id;      // the application identifier (program name, window class, icon name)
  std::string product;     // the product name shown by the desktop
  int width = 0, height = 0;          // initial inner size
  int min_width = 0, min_height = 0;  // minimum inner size
  const EmbeddedFile* assets = nullptr;  // served under app://main/
  std::string start = "index.html";      // the page the window opens on
  std::string csp;                       // Content-Security-Policy of every response
  std::string_view icon_png;             // the window icon
  std::filesystem::path web_data;        // where the web view keeps local storage
  // Test hooks, off unless set: each reply of `action`, the page's text after it and the
  // result of `script` are appended to `probe` as JSON lines; `script` is the body of an async
  // function run in the page once it has loaded.
  std::optional<std::filesystem::path> probe;
  std::optional<std::string> script;
};

// The shell's events are delivered to the page as `listen` handlers; `app.emit` is set here
// for the lifetime of the window and drops events once it has closed.
//
// Opens the window and runs the event loop on this thread until the window is closed. Fails
// with the shell's description when the display cannot be opened or the web engine cannot
// start or ends. `running` tells whether operations were still running when the window
// closed: they go on using `app`, so the caller then ends the process without destroying it.
Result<void> run_shell(App& app, const ShellConfig& config, bool& running);

}  // namespace vk
