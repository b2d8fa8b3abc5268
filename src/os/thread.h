// Naming the calling thread, so that it can be told apart in the system's tools.
#pragma once
#include <string_view>

namespace vk::os {

// Names the calling thread; at most 15 bytes are kept. Errors are ignored: a name is only a help.
void name_thread(std::string_view name);

}  // namespace vk::os
