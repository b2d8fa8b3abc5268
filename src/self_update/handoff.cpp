#include "self_update/handoff.h"

#include <signal.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "base/version.h"
#include "os/lock.h"
#include "os/process.h"
#include "os/system_error.h"
#include "os/temp_folder.h"
#include "self_update/archive.h"
#include "self_update/update.h"

namespace vk::self_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child that ends with an error sooner than this after its start is taken to be broken.
constexpr auto kTrial = 20s;

// The child, for the signal handler: 0 before it started.
std::atomic<pid_t> g_child{0};
// A SIGTERM or SIGHUP that came before the child was known, or was passed on; 0: none.
std::atomic<int> g_forwarded{0};

static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void forward_to_child(int signal) {
  int saved = errno;
  g_forwarded.store(signal);
  if (pid_t child = g_child.load(); child > 0) ::kill(child, signal);
  errno = saved;
}

// While the child runs, this process waits for it and must not end first, or its temporary
// folder would stay: Ctrl-C and Ctrl-\ (which the terminal sends the child too) are ignored,
// SIGTERM and SIGHUP (log-out, a closed terminal) are passed on to the child. The previous
// handling comes back on destruction.
class WaitingForChild {
 public:
  WaitingForChild() {
    g_child.store(0);
    g_forwarded.store(0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction forward {};
    forward.sa_handler = forward_to_child;
    sigemptyset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      ::sigaction(kSignals[i], i < 2 ? &ignore : &forward, &previous_[i]);
    }
  }
  WaitingForChild(const WaitingForChild&) = delete;
  WaitingForChild& operator=(const WaitingForChild&) = delete;
  ~WaitingForChild() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    g_child.store(0);
  }

  // From now on signals go to `child`; one that came before it started goes now.
  void started(pid_t child) {
    g_child.store(child);
    if (int signal = g_forwarded.load(); signal != 0) ::kill(child, signal);
  }
  // Whether a signal was passed on: the child's end was asked for, it is no fault of its own.
  bool forwarded() const { return g_forwarded.load() != 0; }

 private:
  static constexpr std::array<int, 4> kSignals = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 4> previous_{};
};

// The child's run: true when it started and exited with 0, or was ended by a signal passed on.
bool ran_well(const fs::path& program, const fs::path& home) {
  os::Command command{.program = program, .arguments = {}, .directory = home,
                      .environment = {{kChildMarker, "1"}}};
  WaitingForChild waiting;
  auto child = os::Process::start(command);
  if (!child) return false;
  waiting.started(child->pid());
  auto exit = child->wait();
  if (waiting.forwarded()) return true;
  return exit && exit->code == 0 && exit->signal == 0;
}

}  // namespace

Result<bool> handoff(const Feed& feed, const fs::path& folder, const fs::path& home, const Settings& settings,
                     const MonotonicClock& clock) {
  if (std::getenv(kChildMarker) != nullptr) return false;
  const fs::path path = folder / "launcher.bundle";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  auto stored = cached(folder, feed.key(), settings.platform);
  if (!stored) return std::unexpected(stored.error());
  auto tried = number(stored->manifest.version);
  auto own = number(settings.version);
  if (!own) return std::unexpected(own.error());
  if (*tried <= *own) return false;

  auto temporary = os::TempFolder::create(folder, ".run-");
  if (!temporary) return std::unexpected(temporary.error());
  auto entries = launcher_entries(settings.platform);
  VK_TRY(unpack(stored->archive, temporary->path(), entries));
  std::string version = std::move(stored->manifest.version);
  stored->archive = std::string();  // not needed while the child runs

  auto start = clock();
  if (ran_well(temporary->path() / std::string(entries.front()), home)) return true;
  if (std::chrono::duration_cast<std::chrono::seconds>(clock() - start) >= kTrial) return true;

  // Broken: forget it, unless another operation holds the folder or stored a different one.
  auto lock = os::lock(folder);
  if (!lock) return false;
  auto again = cached(folder, feed.key(), settings.platform);
  if (again && again->manifest.version == version && !fs::remove(path, ec) && ec) {
    return std::unexpected(os::system_error("remove", path, ec));
  }
  return false;
}

}  // namespace vk::self_update
