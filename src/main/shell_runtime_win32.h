// The WebView2 loader library beside the launcher, and whether a WebView2 runtime is installed:
// without either the window cannot open, and the player is told so in a message box.
#pragma once
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "base/error.h"

namespace vk {

// The loader, loaded from the launcher's own folder and kept for the life of the process.
struct WebView2Loader {
  HMODULE module = nullptr;
  FARPROC create_environment = nullptr;  // CreateCoreWebView2EnvironmentWithOptions
  std::string runtime_version;           // of the installed runtime, e.g. "120.0.2210.91"
};

// The loader, once a runtime has been found. When the library or the runtime is missing, a
// message box titled `title` says what is missing and where it comes from; it returns once
// the player has closed it, and the error describes what was missing.
Result<WebView2Loader> load_webview2(const std::string& title);

}  // namespace vk
