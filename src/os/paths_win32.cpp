// Where the launcher's files are on Windows: the local application data folder, the running
// executable, the working directory.
#include "os/wide_win32.h"

#include <objbase.h>
#include <shlobj.h>

#include "os/paths.h"

namespace vk::os {

namespace fs = std::filesystem;

Result<fs::path> user_data_folder(std::string_view app_id) {
  wchar_t* folder = nullptr;
  HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  std::wstring text = SUCCEEDED(result) && folder != nullptr ? std::wstring(folder) : std::wstring();
  CoTaskMemFree(folder);
  if (text.empty()) {
    return std::unexpected(Error("Cannot find the local application data folder",
                                 windows_error("SHGetKnownFolderPath", {}, static_cast<DWORD>(HRESULT_CODE(result)))));
  }
  return from_native(text) / fs::path(wide(app_id));
}

Result<fs::path> executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD size = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (size == 0) return std::unexpected(last_error("GetModuleFileNameW"));
    if (size < path.size()) {
      path.resize(size);
      // The long form's prefix is no part of the name callers show or join.
      if (path.starts_with(L"\\\\?\\UNC\\")) path = L"\\\\" + path.substr(8);
      else if (path.starts_with(L"\\\\?\\")) path = path.substr(4);
      return from_native(path);
    }
    path.resize(path.size() * 2);
  }
}

Result<fs::path> working_directory() {
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  std::wstring path(size, L'\0');
  DWORD got = size == 0 ? 0 : GetCurrentDirectoryW(size, path.data());
  if (got == 0 || got >= size) return std::unexpected(last_error("getcwd"));
  path.resize(got);
  return from_native(path);
}

}  // namespace vk::os
