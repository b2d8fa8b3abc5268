/*
 * Finds the loader library by full path, resolves two of its entry points, then calls one to ask
 * which runtime is installed. The other is handed back uncalled, with the module and the version,
 * for the caller to start the engine. Either failure shows a blocking message box first and
 * returns an error after it is closed.
 */
#include "main/shell_runtime_win32.h"

#include <objbase.h>

#include <fmt/format.h>

#include "os/wide_win32.h"

namespace vk {
namespace {

constexpr const wchar_t* kLoaderName = L"WebView2Loader.dll";

// Microsoft's page of the runtime's installers.
constexpr std::string_view kRuntimePage = "https://developer.microsoft.com/microsoft-edge/webview2/";

// The folder of this program, with a separator at its end.
std::wstring own_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return L"";
    // A cut-off path returns the full buffer size, so only a smaller length is whole: 260 of 260
    // means retry with 520.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  // With no separator, npos + 1 wraps to 0 and the result is empty.
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

void tell(const std::string& title, const std::string& text) {
  MessageBoxW(nullptr, os::wide(text).c_str(), os::wide(title).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

using VersionOf = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, LPWSTR* version);

}  // namespace

Result<WebView2Loader> load_webview2(const std::string& title) {
  // By its full path: the system's search for a library of that name is never asked.
  std::wstring path = own_folder() + kLoaderName;
  WebView2Loader loader;
  loader.module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (loader.module != nullptr) {
    loader.create_environment = GetProcAddress(loader.module, "CreateCoreWebView2EnvironmentWithOptions");
  }
  auto version_of =
      loader.module != nullptr
          ? reinterpret_cast<VersionOf>(
                reinterpret_cast<void*>(GetProcAddress(loader.module, "GetAvailableCoreWebView2BrowserVersionString")))
          : nullptr;
  if (loader.create_environment == nullptr || version_of == nullptr) {
    // Read before the message box, whose own calls may overwrite the thread's last error.
    DWORD code = GetLastError();
    tell(title,
         "Лаунчер не может открыть окно: рядом с ним нет библиотеки WebView2Loader.dll или она "
         "повреждена.\n\nПереустановите лаунчер.");
    return std::unexpected(os::windows_error("the WebView2 loader", os::from_native(path), code));
  }

  LPWSTR version = nullptr;
  // A null folder asks for the installed runtime, not one shipped at a fixed path.
  HRESULT result = version_of(nullptr, &version);
  if (SUCCEEDED(result) && version != nullptr) {
    loader.runtime_version = os::utf8(version);
    // The callee allocated the string; it is freed once copied.
    CoTaskMemFree(version);
    return loader;
  }
  tell(title, fmt::format("Для окна лаунчера нужна среда Microsoft Edge WebView2 Runtime, а на этом "
                          "компьютере её нет.\n\nУстановите её со страницы Microsoft и запустите "
                          "лаунчер снова:\n{}",
                          kRuntimePage));
  return fail(fmt::format("no WebView2 runtime is installed (0x{:08X})", static_cast<unsigned>(result)));
}

}  // namespace vk
