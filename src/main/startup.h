// The start-up step of the launcher's own update: before any window exists, a stored newer
// launcher may run instead of this one.
#pragma once
#include "main/app.h"

namespace vk {

// True when a newer launcher copy has run as this one's child and this process must end now
// with status 0, opening no window. Skipped (false) for a hand-off child, without a data folder
// or launcher folder, or when the feed or the home folder is unknown; errors of the hand-off are
// dropped without a trace. Creates nothing.
bool handed_off(const App& app);

}  // namespace vk
