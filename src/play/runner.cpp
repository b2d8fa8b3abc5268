#include "play/runner.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "os/process.h"

namespace vk::play {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t restart_code = 75;
constexpr auto time_limit = 20s;

Outcome start_once(const fs::path& executable, std::vector<std::string> arguments, const MonotonicClock& clock) {
  os::Command command;
  command.program = executable;
  command.directory = executable.parent_path();
  // Ctrl-C in the terminal that started the launcher is meant for the launcher, not the game.
  command.own_group = true;
  // The game's folder must not change while any process of the game runs, whatever it started.
  command.follow_descendants = true;
  // Only the plain first start hands the renderer over; restarts name their mode instead.
  if (arguments.empty()) command.environment.emplace_back("VOSKELIN_RENDER_HANDOFF", "1");
  command.arguments = std::move(arguments);

  Outcome outcome;
  auto begin = clock();
  auto finish = [&](std::optional<Error> error) {
    outcome.elapsed = clock() - begin;
    outcome.start_error = std::move(error);
    return outcome;
  };
  auto process = os::Process::start(command);
  if (!process) return finish(std::move(process).error());
  auto ended = process->wait();
  // Waiting on our own child only fails when the system lost it; the run cannot be judged.
  if (!ended) return finish(std::move(ended).error());
  outcome.exit_code = ended->code;
  outcome.signal = ended->signal;
  finish(std::nullopt);
  // The run lasted as long as the game's own process; what it left running is waited for
  // before the next start or the end of "play", which holds the lock until then.
  (void)process->wait_all();
  return outcome;
}

}  // namespace

Outcome run(const fs::path& executable, const MonotonicClock& clock) {
  Outcome first = start_once(executable, {}, clock);
  if (first.start_error || first.exit_code != restart_code) return first;

  Outcome second = start_once(executable, {"--render-thread", "separate", "--", "--voskelin-render-attempt"}, clock);
  if (second.elapsed >= time_limit) return second;
  if (!second.start_error && second.exit_code == 0) return second;

  return start_once(executable, {"--render-thread", "safe", "--", "--safe-render"}, clock);
}

std::string_view failure_label(bool start_failed, std::uint32_t exit_code, int signal) {
  if (start_failed) return "spawn";
  if (signal != 0 && os::fault_signal(signal)) return "crash";
  // The Windows build sees faults as these exception status values instead of signals.
  static constexpr std::array<std::uint32_t, 6> fault_codes{0xC0000005, 0xC000001D, 0xC0000094,
                                                            0xC00000FD, 0xC0000374, 0xC0000409};
  if (std::ranges::find(fault_codes, exit_code) != fault_codes.end()) return "crash";
  return "nonzero";
}

}  // namespace vk::play
