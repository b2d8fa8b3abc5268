// The window on Windows: the page in a WebView2 control.
#include "main/shell.h"

#include "main/shell_runtime_win32.h"

namespace vk {

void post_to_window(std::function<void()>) {}

ShellEnd run_shell(App&, const ShellConfig& config) {
  auto loader = load_webview2(config.title);
  if (!loader) return {std::unexpected(loader.error())};
  return {fail("the WebView2 window is not built yet")};
}

}  // namespace vk
