// The launcher's one window as the build configures it.
#pragma once
#include "base/error.h"
#include "main/app.h"
#include "main/shell.h"

namespace vk {

// Title and product "Воскелин", the application identifier, 1040 x 680 (at least 760 x 550),
// the embedded page and icon, the content security policy, and the web view's own folder
// "webview" in the data folder. In builds with the test hooks they come from VOSKELIN_TEST_PROBE
// and VOSKELIN_TEST_SCRIPT and stay off unless those are set. Fails when the page or the icon is
// not embedded or the data folder is unknown.
Result<ShellConfig> launcher_window(const App& app);

}  // namespace vk
