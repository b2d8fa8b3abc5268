// The system's name for an open file, folder or process: a descriptor here, a HANDLE on Windows.
#pragma once

namespace vk::os {

#ifdef _WIN32
using Handle = void*;
inline constexpr Handle kNoHandle = nullptr;
#else
using Handle = int;
inline constexpr Handle kNoHandle = -1;
#endif

}  // namespace vk::os
