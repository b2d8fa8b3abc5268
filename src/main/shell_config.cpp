/*
 * Puts together the window's configuration from the build's constants, the embedded files and the
 * data folder. The lookups that can fail return an error at once, so a caller gets either a
 * complete configuration or the reason there is none.
 */
#include "main/shell_config.h"

#include <cstdlib>

#include "base/config.h"

namespace vk {
namespace {

// Scripts and styles from the page itself only, pictures also inline, and no network at all:
// the bridge is no network channel.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; connect-src 'none'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "object-src 'none'; frame-src 'none'";

// An empty value counts as unset: with VOSKELIN_TEST_PROBE="" the result is null and the hook
// stays off.
const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

Result<ShellConfig> launcher_window(const App& app) {
  ShellConfig shell;
  shell.title = std::string(config::product_name);
  shell.product = std::string(config::product_name);
  shell.app_id = std::string(config::app_id);
  shell.width = 1040;
  shell.height = 680;
  shell.min_width = 760;
  shell.min_height = 550;
  shell.assets = page_assets;
  shell.csp = kContentSecurityPolicy;
  // `start` still holds its default here, the index.html that the error names.
  if (find_embedded(page_assets, shell.start) == nullptr) return fail("the page index.html is not embedded");
  const EmbeddedFile* icon = find_embedded(icon_files, "icon.png");
  if (icon == nullptr) return fail("the icon icon.png is not embedded");
  // A view, not a copy: the icon's bytes stay in the embedded file.
  shell.icon_png = icon->bytes;
  auto data = app.data_folder();
  if (!data) return std::unexpected(Error("the launcher data folder is unknown", data.error()));
  shell.web_data = *data / "webview";
  shell.window_size = *data / "window.json";
  // Without test hooks the environment is not read and all three optionals stay empty.
  if constexpr (config::test_hooks) {
    if (const char* probe = variable("VOSKELIN_TEST_PROBE")) shell.probe = probe;
    if (const char* script = variable("VOSKELIN_TEST_SCRIPT")) shell.script = script;
    if (const char* choose = variable("VOSKELIN_TEST_CHOOSE")) shell.choose = choose;
  }
  return shell;
}

}  // namespace vk
