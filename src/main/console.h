// One operation of the launcher without its window: what voskelin-ctl does.
#pragma once
#include <optional>
#include <string_view>
#include <vector>

#include "main/action.h"
#include "main/app.h"

namespace vk {

// The words of a command line after the program's own: [--limit MBPS] OP [CHANNEL], CHANNEL
// "stable" when absent, MBPS a number of 0 or more. nullopt when they do not fit.
std::optional<ActionCall> console_call(const std::vector<std::string_view>& words);

// Runs `call` with `app` (whose `emit` it replaces): the reply JSON goes to stdout and the
// result is 0, or the error line goes to stderr and the result is 1. Events go to stderr as
// {"event":…,"payload":…} lines, except that on a terminal "progress" events are one line
// redrawn in place. The call's limit holds for the whole operation. The first Ctrl-C sets
// PAUSED; a second one ends the process the usual way.
int run_console(App app, const ActionCall& call);

}  // namespace vk
