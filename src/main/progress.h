// The progress reporter of "apply": carries out a pause and sends the install's progress to the
// page as "progress" events, at most one per 120 ms.
#pragma once
#include <chrono>
#include <functional>

#include "lib/install.h"
#include "main/app.h"

namespace vk {

// A reporter for one install: fails with the pause text (of kind paused) once PAUSED is set;
// otherwise emits the record through app.emit unless the last event was sent 120 ms ago or
// less and the record's `done` differs from its `total`. The first record is always sent. An
// emit error is returned.
// `app` must outlive the reporter; `now` is the clock it reads.
Reporter progress_reporter(const App& app, std::function<std::chrono::steady_clock::time_point()> now =
                                               std::chrono::steady_clock::now);

}  // namespace vk
