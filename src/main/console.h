// One operation of the launcher without its window: what voskelin-ctl does.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/action.h"
#include "main/app.h"

namespace vk {

// The words of a command line after the program's own: [--limit MBPS] OP [CHANNEL], CHANNEL
// "stable" when absent, MBPS a number of 0 or more. When they do not fit, the line that says why
// to show before the usage line: empty when the usage line says it all.
std::expected<ActionCall, std::string> console_call(const std::vector<std::string_view>& words);

// The exit statuses of run_console.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitPaused = 3;

// Runs `call` with `app` (whose `emit` it replaces): the reply JSON goes to stdout and the
// result is kExitOk, or the error line goes to stderr and the result is kExitFailed, kExitPaused
// when the operation was paused. An unknown operation or channel is kExitUsage before anything
// runs, its error line naming the word and what would fit. Events go to stderr as {"event":…,"payload":…} lines, except that on a terminal
// "progress" events are one line redrawn in place; whatever else writes to stdout meanwhile (the
// game started by "play") goes to stderr too. The call's limit holds for the whole operation.
// The first Ctrl-C sets PAUSED; a second one ends the process the usual way.
int run_console(App app, const ActionCall& call);

}  // namespace vk
