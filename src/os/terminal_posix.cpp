#include <unistd.h>

#include "os/terminal.h"

namespace vk::os {

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace vk::os
