// The launcher program's start: the application context, the start-up step of the launcher's
// own update (a stored newer launcher may run instead of this one), then the window.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "main/app.h"

namespace vk {

// True when a newer launcher copy has run as this one's child and this process must end now
// with status 0, opening no window. Skipped (false) for a hand-off child, without a data folder
// or launcher folder, or when the feed or the home folder is unknown; errors of the hand-off are
// dropped without a trace. Creates nothing.
bool handed_off(const App& app);

// What the launcher's command line asks for, answered before any display is opened: "--version"
// prints "voskelin-launcher VERSION" (the own version of `app`), "--help" or "-h" the help, both
// on stdout with status 0; any other word prints the usage line on stderr (status 2). nullopt for
// no words: the launcher starts.
std::optional<int> answer_command_line(const App& app, const std::vector<std::string>& words);

// Everything the launcher program does with `app`, in this order: answers its command line
// `words` (answer_command_line), builds the window's configuration (status 101 with an English
// line on stderr when it cannot), hands off when handed_off says so (status 0, no window), then
// opens the window and runs it until it is closed (0, or 101 with "Не удалось открыть лаунчер: …" on stderr when the shell cannot run).
// Ends the process itself while operations still run.
int run_launcher(App& app, const std::vector<std::string>& words = {});

}  // namespace vk
