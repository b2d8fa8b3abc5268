// Naming the calling thread on Windows (SetThreadDescription, Windows 10 and later).
#include "os/wide_win32.h"

#include "os/thread.h"

namespace vk::os {

void name_thread(std::string_view name) {
  // Looked up at run time: older systems and some Wine versions do not have it.
  using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto describe = reinterpret_cast<Describe>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (describe != nullptr) (void)describe(GetCurrentThread(), wide(name.substr(0, 15)).c_str());
}

}  // namespace vk::os
