// The operating system's description of an error number, as an Error.
#pragma once
#include <cerrno>
#include <system_error>

#include "base/error.h"

namespace vk::os {

inline Error system_error(int code = errno) { return Error(std::generic_category().message(code)); }
inline Error system_error(const std::error_code& code) { return Error(code.message()); }

}  // namespace vk::os
