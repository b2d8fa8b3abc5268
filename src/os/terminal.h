// The process's standard streams: whether they go to a terminal, how wide it is, and keeping
// the standard output for one writer.
#pragma once
#include <cstddef>
#include <cstdio>

#include "base/error.h"

namespace vk::os {

bool stderr_is_terminal();

// The width in columns of the terminal of the standard error, asked anew at each call; 80 when
// it cannot be asked (no terminal, or one that does not say).
std::size_t stderr_columns();

// Sets the standard output aside for the caller alone: returns a stream on it, and from then on
// whatever else writes to the standard output (this process, a library, a child it starts)
// writes to the standard error. Fails with the system's error, the streams left as they were.
Result<std::FILE*> set_stdout_aside();

}  // namespace vk::os
