// voskelin-launcher: the launcher with its built-in settings; no command-line options.
#include "main/app.h"
#include "main/startup.h"

int main() {
  vk::App app = vk::standard_app();
  return vk::run_launcher(app);
}
