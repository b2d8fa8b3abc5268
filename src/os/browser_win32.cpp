// Opening a URL with the default handler on Windows: ShellExecuteW.
#include "os/wide_win32.h"

#include <objbase.h>
#include <shellapi.h>

#include "os/browser.h"

namespace vk::os {

Result<void> open_url(const std::string& url) {
  // The shell runs a program or opens a file for text that is no URL: only "scheme://…" goes.
  std::size_t colon = url.find("://");
  bool scheme = colon != std::string::npos && colon > 0;
  for (std::size_t i = 0; scheme && i < colon; ++i) {
    char c = url[i];
    scheme = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
  }
  if (!scheme) return std::unexpected(windows_error("", {}, ERROR_INVALID_PARAMETER));
  // The shell needs COM on the calling thread for some handlers; a thread that has it keeps its own.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  DWORD code = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  // Values above 32 mean success; the others are errors of the old kind or the system's own.
  if (result > 32) return {};
  if (result == SE_ERR_NOASSOC) return std::unexpected(windows_error("", {}, ERROR_NO_ASSOCIATION));
  return std::unexpected(windows_error("", {}, code != 0 ? code : static_cast<DWORD>(result)));
}

}  // namespace vk::os
