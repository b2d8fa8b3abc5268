// The real window around an App of the test's own: its URL handler lets three calls in, waits
// until all three are there, then emits the event "opened" from its worker thread. A test
// sees from it that operations run side by side and that events reach the page. The news page
// is never opened: its call emits "held" and then waits for good, so the window closes while
// an operation still runs.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "main/app.h"
#include "main/shell.h"
#include "main/shell_config.h"

int main() {
  vk::App app = vk::standard_app();
  std::mutex mutex;
  std::condition_variable arrived;
  int calls = 0;
  std::condition_variable never;
  app.open_url = [&](const std::string& url) -> vk::Result<void> {
    std::unique_lock lock(mutex);
    if (url.ends_with("/devlog/")) {
      lock.unlock();
      VK_TRY(app.emit("held", nullptr));
      lock.lock();
      never.wait(lock, [] { return false; });
    }
    ++calls;
    arrived.notify_all();
    if (!arrived.wait_for(lock, std::chrono::seconds(30), [&] { return calls >= 3; })) {
      return vk::fail("the calls did not run side by side");
    }
    lock.unlock();
    return app.emit("opened", vk::json::Value{{"url", url}});
  };
  auto window = vk::launcher_window(app);
  if (!window) {
    std::fprintf(stderr, "%s\n", window.error().text().c_str());
    return 101;
  }
  vk::ShellEnd end = vk::run_shell(app, *window);
  if (!end.result) std::fprintf(stderr, "%s\n", end.result.error().text().c_str());
  if (end.running) std::_Exit(end.result ? 0 : 101);
  return end.result ? 0 : 101;
}
