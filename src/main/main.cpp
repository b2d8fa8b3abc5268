// voskelin-launcher: the launcher with its built-in settings; "--version" and "--help" only.
#include <string>
#include <vector>

#include "main/app.h"
#include "main/startup.h"
#include "os/arguments.h"

int main(int argc, char** argv) {
  vk::App app = vk::standard_app();
  return vk::run_launcher(app, vk::os::arguments(argc, argv));
}
