// voskelin-launcher: builds the application context, then opens the window and runs its event
// loop until it is closed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "main/app.h"
#include "main/shell.h"
#include "main/startup.h"
#include "main/window.h"

int main() {
  // 1. The application context.
  vk::App app = vk::standard_app();
  auto window = vk::launcher_window(app);
  if (!window) {
    std::fprintf(stderr, "voskelin-launcher: cannot build the application context: %s\n",
                 window.error().text().c_str());
    return 101;
  }

  // 2. Before any window exists: a stored newer launcher may run instead, as a child copy.
  if (vk::handed_off(app)) return 0;

  // 3. The window, until it is closed.
  vk::ShellEnd end = vk::run_shell(app, *window);
  int status = 0;
  if (!end.result) {
    std::string line = "Не удалось открыть лаунчер: " + end.result.error().text() + "\n";
    std::fputs(line.c_str(), stderr);
    status = 101;
  }
  if (end.running) {
    // Operations still running use `app`: end without destroying it. An install cut off this
    // way resumes at its next start.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
