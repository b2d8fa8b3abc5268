#include "self_update/handoff.h"

#include <signal.h>

#include <algorithm>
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
// The last quit signal this process received while it hands off; 0: none.
std::atomic<int> g_quit{0};

static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

constexpr std::array<int, 4> kQuitSignals = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

bool quit_signal(int signal) {
  return std::find(kQuitSignals.begin(), kQuitSignals.end(), signal) != kQuitSignals.end();
}

extern "C" void note_quit(int signal) {
  int saved = errno;
  g_quit.store(signal);
  // Ctrl-C and Ctrl-\ reach the child from the terminal itself; a log-out or a closed terminal
  // may reach only this process.
  if (pid_t child = g_child.load(); child > 0 && (signal == SIGTERM || signal == SIGHUP)) {
    ::kill(child, signal);
  }
  errno = saved;
}

// While it hands off, this process must not end first, or its temporary folder would stay: a
// quit signal is noted (and SIGTERM and SIGHUP passed on to the child) and decides how the
// hand-off ends. The previous handling comes back on destruction.
class Quitting {
 public:
  Quitting() {
    g_child.store(0);
    g_quit.store(0);
    struct sigaction note {};
    note.sa_handler = note_quit;
    sigemptyset(&note.sa_mask);
    note.sa_flags = SA_RESTART;
    // A signal this launcher was started to ignore (nohup, a background job) stays ignored, here
    // and in the child.
    for (std::size_t i = 0; i < kQuitSignals.size(); ++i) {
      ::sigaction(kQuitSignals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_IGN) ::sigaction(kQuitSignals[i], &note, nullptr);
    }
  }
  Quitting(const Quitting&) = delete;
  Quitting& operator=(const Quitting&) = delete;
  ~Quitting() {
    for (std::size_t i = 0; i < kQuitSignals.size(); ++i) {
      ::sigaction(kQuitSignals[i], &previous_[i], nullptr);
    }
    g_child.store(0);
  }

  // From now on SIGTERM and SIGHUP go to `child`; a signal that came before it was known goes
  // now, whichever it was: the terminal did not send it to a child that did not exist.
  void started(pid_t child) {
    g_child.store(child);
    if (int signal = g_quit.load(); signal != 0) ::kill(child, signal);
  }
  // The quit signal received so far; 0: none.
  int signal() const { return g_quit.load(); }

 private:
  std::array<struct sigaction, 4> previous_{};
};

// How the child's run ended: the child's own status after a quit or a good run, nullopt when it
// failed (it did not start, or exited otherwise). Not started at all after a quit.
std::optional<os::Exit> run_child(const fs::path& program, const fs::path& home, Quitting& quitting) {
  Result<os::Exit> exit = fail("not started");
  if (quitting.signal() == 0) {
    os::Command command{
        .program = program,
        .arguments = {},
        .directory = home,
        .environment = {{kChildMarker, "1"}},
        .inherit_signals = true};
    if (auto child = os::Process::start(command)) {
      quitting.started(child->pid());
      exit = child->wait();
    }
  }
  if (exit && (quitting.signal() != 0 || quit_signal(exit->signal) || *exit == os::Exit{})) return *exit;
  if (int signal = quitting.signal(); signal != 0) {
    return os::Exit{static_cast<std::uint32_t>(128 + signal), signal};
  }
  return std::nullopt;
}

// A stored update that is not newer than this launcher (the package was upgraded past it)
// would only be read again at every start: it goes, unless an operation holds the folder.
Result<void> forget_older(const Feed& feed, const fs::path& folder, const Settings& settings,
                          const VersionNumber& own) {
  auto lock = os::lock(folder);
  if (!lock) return {};
  auto again = cached(folder, feed.key(), settings.platform);
  if (!again) return {};
  auto version = number(again->manifest.version);
  const fs::path path = folder / "launcher.bundle";
  std::error_code ec;
  if (version && *version <= own && !fs::remove(path, ec) && ec) {
    return std::unexpected(os::system_error("remove", path, ec));
  }
  return {};
}

}  // namespace

Result<std::optional<os::Exit>> handoff(const Feed& feed, const fs::path& folder, const fs::path& home,
                                        const Settings& settings, const MonotonicClock& clock) {
  if (std::getenv(kChildMarker) != nullptr) return std::nullopt;
  const fs::path path = folder / "launcher.bundle";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto stored = cached(folder, feed.key(), settings.platform);
  if (!stored) return std::unexpected(stored.error());
  auto tried = number(stored->manifest.version);
  auto own = number(settings.version);
  if (!own) return std::unexpected(own.error());
  if (*tried <= *own) {
    VK_TRY(forget_older(feed, folder, settings, *own));
    return std::nullopt;
  }

  // From here on a quit signal ends the hand-off, never this process before its clean-up.
  Quitting quitting;
  auto temporary = os::TempFolder::create(folder, ".run-");
  if (!temporary) return std::unexpected(temporary.error());
  auto entries = launcher_entries(settings.platform);
  VK_TRY(unpack(stored->archive, temporary->path(), entries));
  std::string version = std::move(stored->manifest.version);
  stored->archive = std::string();  // not needed while the child runs

  auto start = clock();
  if (auto end = run_child(temporary->path() / std::string(entries.front()), home, quitting)) return end;
  if (std::chrono::duration_cast<std::chrono::seconds>(clock() - start) >= kTrial) return os::Exit{};

  // Broken: forget it, unless another operation holds the folder or stored a different one.
  auto lock = os::lock(folder);
  if (!lock) return std::nullopt;
  auto again = cached(folder, feed.key(), settings.platform);
  if (again && again->manifest.version == version && !fs::remove(path, ec) && ec) {
    return std::unexpected(os::system_error("remove", path, ec));
  }
  return std::nullopt;
}

}  // namespace vk::self_update
