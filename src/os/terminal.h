// The process's standard streams: whether they go to a terminal, how wide it is, and keeping
// the standard output for one writer.
#pragma once
#include <cstddef>
#include <cstdio>

#include "base/error.h"
#include "base/stop.h"

namespace vk::os {

bool stderr_is_terminal();

// The width in columns of the terminal of the standard error, asked anew at each call; 80 when
// it cannot be asked (no terminal, or one that does not say).
std::size_t stderr_columns();

// Sets the standard output aside for the caller alone: returns a stream on it, and from then on
// whatever else writes to the standard output (this process, a library, a child it starts)
// writes to the standard error. Fails with the system's error, the streams left as they were.
Result<std::FILE*> set_stdout_aside();

// From now on the first interrupt from the terminal (SIGINT here; Ctrl+C or Ctrl+Break on
// Windows) sets `stop`, which must outlive the process's use of it, and a second one ends the
// process as an interrupt does.
void stop_on_interrupt(Stop& stop);

// Makes the terminal show this program's UTF-8 text as it is: the console's output code page on
// Windows; terminals here take the bytes as they come.
void text_in_utf8();

}  // namespace vk::os
