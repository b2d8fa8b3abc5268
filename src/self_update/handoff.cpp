#include "self_update/handoff.h"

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

// The child's run: true when it started and exited with 0.
bool ran_well(const fs::path& program, const fs::path& home) {
  os::Command command{.program = program, .arguments = {}, .directory = home,
                      .environment = {{kChildMarker, "1"}}};
  auto child = os::Process::start(command);
  if (!child) return false;
  auto exit = child->wait();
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
