// One operation of the launcher without its window: what voskelin-ctl does.
#pragma once
#include <string_view>

#include "main/app.h"

namespace vk {

// Runs `op` on `channel` with `app` (whose `emit` it replaces): the reply JSON goes to stdout
// and the result is 0, or the error line goes to stderr and the result is 1. Events go to
// stderr as {"event":…,"payload":…} lines, except that on a terminal "progress" events are one
// line redrawn in place. The first Ctrl-C sets PAUSED; a second one ends the
// process the usual way.
int run_console(App app, std::string_view op, std::string_view channel);

}  // namespace vk
