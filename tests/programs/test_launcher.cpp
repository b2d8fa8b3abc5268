// voskelin-launcher as the tests build it: the same program, with the tests' release key
// (tests/data/launcher-test.key), a release server on 127.0.0.1 that refuses connections, and the
// own version VK_LAUNCHER_VERSION. Two builds of different versions let a test hand off from
// one to the other. VOSKELIN_TEST_DATA, when set, is the data folder (a Windows build knows no
// variable that moves the system's own).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "main/app.h"
#include "main/startup.h"
#include "os/arguments.h"

int main(int argc, char** argv) {
  vk::App app = vk::standard_app();
  app.settings.release_url = "http://127.0.0.1:9/updates";
  app.settings.release_key = VK_LAUNCHER_KEY;
  app.settings.site_url = "http://127.0.0.1:9/";
  app.settings.version = VK_LAUNCHER_VERSION;
  if (const char* data = std::getenv("VOSKELIN_TEST_DATA")) {
    app.data_folder = [folder = std::filesystem::path(data)]() -> vk::Result<std::filesystem::path> { return folder; };
  }
  return vk::run_launcher(app, vk::os::arguments(argc, argv));
}
