// Starts the installed game, restarts it in other render-thread modes when it asks for that,
// and classifies how a failed run ended.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace vk::play {

// How one start ended; `run` returns the outcome of its last start.
struct Outcome {
  std::optional<Error> start_error;  // the system's reason, only when the start failed
  std::uint32_t exit_code = 0;       // only when started; 128 + signal when a signal killed it
  int signal = 0;                    // the signal that killed the game, 0 when it exited
  std::chrono::steady_clock::duration elapsed{};  // from just before the start to the end of the wait
};

// Runs the game at `executable` (a full path) in its own folder: once without arguments and
// with "VOSKELIN_RENDER_HANDOFF" = "1"; after an exit code 75, again in the separate render
// mode; when that one fails in under 20 seconds, a last time in safe mode. Never fails: a start
// that cannot be made is an outcome with a `start_error`. Blocks for the whole run, and after
// each start until every process that the game started has ended too (the elapsed time is the
// game's own).
// `clock` is read just before each start and just after that start's wait.
Outcome run(const std::filesystem::path& executable, const MonotonicClock& clock = std::chrono::steady_clock::now);

// "spawn" for a failed start; "crash" for a game killed by a fatal fault signal (SIGSEGV,
// SIGILL, SIGFPE, SIGBUS, SIGABRT, SIGSYS, SIGTRAP) or ending with a Windows exception status;
// "nonzero" otherwise. Meant only for failed runs.
std::string_view failure_label(bool start_failed, std::uint32_t exit_code, int signal = 0);

}  // namespace vk::play
