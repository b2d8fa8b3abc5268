// Whether the process's standard streams go to a terminal.
#pragma once

namespace vk::os {

bool stderr_is_terminal();

}  // namespace vk::os
