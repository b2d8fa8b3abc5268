// The launcher program's start: the application context, the start-up step of the launcher's
// own update (a stored newer launcher may run instead of this one), then the window.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "main/app.h"
#include "os/process.h"

namespace vk {

// How this process must end now that a newer launcher copy has run as its child, opening no
// window (see self_update::handoff); nullopt when it starts as usual. Skipped (nullopt) for a
// hand-off child, without a data folder or launcher folder, or when the feed or the home folder
// is unknown; errors of the hand-off are dropped without a trace. Creates nothing.
std::optional<os::Exit> handed_off(const App& app);

// Everything the launcher program does with `app`, in this order: answers its command line
// `words` (answer_command_line), builds the window's configuration (status 101 with an English
// line on stderr when it cannot), hands off when handed_off says so (its status, or ended by the
// signal that quit the child; no window), then opens the window and runs it until it is closed
// (0, or 101 with "Не удалось открыть лаунчер: …" on stderr when the shell cannot run). Ends the
// process itself while operations still run.
int run_launcher(App& app, const std::vector<std::string>& words = {});

}  // namespace vk
