#include "self_update/handoff.h"

#include <algorithm>
#include <cstdlib>

#include "base/version.h"
#include "lib/trust.h"
#include "os/lock.h"
#include "os/path_text.h"
#include "os/process.h"
#include "os/quit.h"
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

// How the child's run ended: the child's own status after a quit or a good run, nullopt when it
// failed (it did not start, or exited otherwise). Not started at all after a quit.
std::optional<os::Exit> run_child(const fs::path& program, const fs::path& home, os::QuitWatch& quitting) {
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
  if (exit && (quitting.signal() != 0 || os::quit_signal(exit->signal) || *exit == os::Exit{})) return *exit;
  if (int signal = quitting.signal(); signal != 0) {
    return os::Exit{static_cast<std::uint32_t>(128 + signal), signal};
  }
  return std::nullopt;
}

// The key set this launcher holds in its folder, read without the network (a set it cannot read
// leaves the built-in key).
std::vector<ed25519::PublicKey> stored_keys(const Feed& feed, const fs::path& folder) {
  auto set = Trust(folder, feed.key()).keys();
  if (!set) return {feed.key()};
  return set->keys;
}

// A stored update that is not newer than this launcher (the package was upgraded past it)
// would only be read again at every start: it goes, unless an operation holds the folder.
Result<void> forget_older(const Feed& feed, const fs::path& folder, const Settings& settings,
                          const VersionNumber& own) {
  auto lock = os::lock(folder);
  if (!lock) return {};
  auto again = cached(folder, stored_keys(feed, folder), settings.platform);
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

std::optional<std::string> waiting_version(const Feed& feed, const fs::path& folder, const Settings& settings) {
  if (std::getenv(kChildMarker) != nullptr) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(folder / "launcher.bundle", ec)) return std::nullopt;
  // Judged as the hand-off judges it: by the key set kept in the folder.
  auto stored = cached(folder, stored_keys(feed, folder), settings.platform);
  if (!stored) return std::nullopt;
  auto tried = number(stored->manifest.version);
  auto own = number(settings.version);
  if (!tried || !own || *tried <= *own) return std::nullopt;
  return std::move(stored->manifest.version);
}

Result<std::optional<os::Exit>> handoff(const Feed& feed, const fs::path& folder, const fs::path& home,
                                        const Settings& settings, const MonotonicClock& clock) {
  if (std::getenv(kChildMarker) != nullptr) return std::nullopt;
  const fs::path path = folder / "launcher.bundle";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto keys = stored_keys(feed, folder);
  VK_TRY_ASSIGN(auto stored, cached(folder, keys, settings.platform));
  auto tried = number(stored.manifest.version);
  VK_TRY_ASSIGN(auto own, number(settings.version));
  if (*tried <= own) {
    VK_TRY(forget_older(feed, folder, settings, own));
    return std::nullopt;
  }

  // From here on a quit signal ends the hand-off, never this process before its clean-up; one
  // that came before the child was known goes to it once it is.
  os::QuitWatch quitting;
  VK_TRY_ASSIGN(auto temporary, os::TempFolder::create(folder, ".run-"));
  auto entries = launcher_entries(settings.platform);
  VK_TRY(unpack(stored.archive, temporary.path(), entries));
  std::string version = std::move(stored.manifest.version);
  stored.archive = std::string();  // not needed while the child runs

  auto start = clock();
  if (auto end = run_child(temporary.path() / os::to_path(entries.front()), home, quitting)) return end;
  if (std::chrono::duration_cast<std::chrono::seconds>(clock() - start) >= kTrial) return os::Exit{};

  // Broken: forget it, unless another operation holds the folder or stored a different one.
  auto lock = os::lock(folder);
  if (!lock) return std::nullopt;
  auto again = cached(folder, keys, settings.platform);
  if (again && again->manifest.version == version && !fs::remove(path, ec) && ec) {
    return std::unexpected(os::system_error("remove", path, ec));
  }
  return std::nullopt;
}

}  // namespace vk::self_update
