#include "main/startup.h"

#include "lib/feed.h"
#include "main/snapshot.h"
#include "self_update/handoff.h"

namespace vk {

bool handed_off(const App& app) {
  // A copy started by a hand-off never hands off again.
  if (is_child()) return false;
  auto data = app.data_folder();
  if (!data) return false;
  std::filesystem::path folder = *data / "launcher";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return false;
  auto feed = Feed::create(app.settings.release_url, app.settings.release_key);
  if (!feed) return false;
  auto home = bundled();
  if (!home) return false;
  auto ended = self_update::handoff(*feed, folder, *home, app.settings);
  return ended.value_or(false);
}

}  // namespace vk
