// Opening a URL with the system's default handler.
#pragma once
#include <string>

#include "base/error.h"

namespace vk::os {

// Hands `url` to the default handler of its scheme. Fails with the system's own text when
// no handler exists or it cannot be started. Callable from any thread.
Result<void> open_url(const std::string& url);

}  // namespace vk::os
