// The window: a native window holding a web view that shows the embedded page as shell_config.h
// describes it, with the bridge (bridge.h) that lets the page call `action` and hear events. The
// back end of this platform (shell_gtk.cpp) is the only code that knows the window system and
// the web engine.
#pragma once
#include <functional>

#include "base/error.h"
#include "main/app.h"
#include "main/shell_config.h"

namespace vk {

// How the window ended.
struct ShellEnd {
  // Why the shell stopped, when it failed: the display could not be opened, or the web engine
  // could not start or ended.
  Result<void> result;
  // Operations were still running: they go on using the App, so the caller must end the process
  // without destroying it.
  bool running = false;
};

// Opens the window and runs the event loop on this thread until the window is closed (also by
// SIGTERM or SIGINT), then waits for the web engine's processes to end. `app.emit` delivers
// events to the page while the window is open and drops them afterwards.
ShellEnd run_shell(App& app, const ShellConfig& config);

// Has `fn` run on the thread that runs the window's event loop, after everything posted
// before. Never runs it in the caller, also when no thread runs the loop at that moment: it then
// waits for the next one (and is dropped with the process when none comes). Any thread.
void post_to_window(std::function<void()> fn);

}  // namespace vk
