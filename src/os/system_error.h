// A failed system call as an Error that says where: "CALL PATH: the system's text". The system's
// text is the cause, so an outer frame ("Нет файла …") reads on to the call and the path.
#pragma once
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "base/text.h"
#include "os/path_text.h"

namespace vk::os {

// The kind of the system's error number: `missing` when the path leads to nothing.
inline Error::Kind error_kind(int code) {
  return code == ENOENT || code == ENOTDIR ? Error::Kind::missing : Error::Kind::other;
}

#ifdef _WIN32
// "CALL PATH: the system's text for the Windows error `code`", of kind `missing` when the path
// leads to nothing (wide_win32.cpp).
Error windows_error(std::string_view call, const std::filesystem::path& path, unsigned long code);
#endif

// "CALL PATH: cause"; "CALL: cause" when the call is on no path, "PATH: cause" without a call.
// Paths may come from outside (a release names its files): they are shown printable.
inline Error call_error(std::string_view call, const std::filesystem::path& path, Error cause) {
  std::string where(call);
  if (!path.empty()) {
    if (!where.empty()) where += ' ';
    where += printable(path_text(path));
  }
  return Error(std::move(where), std::move(cause));
}

// "CALL PATH: text of `code`", as call_error.
inline Error system_error(std::string_view call, const std::filesystem::path& path, int code = errno) {
  return call_error(call, path, Error(std::generic_category().message(code), error_kind(code)));
}
inline Error system_error(std::string_view call, const std::filesystem::path& path, const std::error_code& code) {
#ifdef _WIN32
  // The standard library reports Windows' own error numbers in the system category there.
  if (code.category() == std::system_category()) return windows_error(call, path, static_cast<unsigned long>(code.value()));
#endif
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return system_error(call, path, code.value());
  }
  return call_error(call, path, Error(code.message()));
}
inline Error system_error(std::string_view call, int code = errno) { return system_error(call, {}, code); }

}  // namespace vk::os
