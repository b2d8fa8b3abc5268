// voskelin-launcher for the page's window tests: the same program, against a release server
// given on the command line instead of the built-in one, and with no browser to open links in.
//   voskelin-test-window RELEASE_URL RELEASE_KEY
#include <cstdio>

#include "main/app.h"
#include "main/startup.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: voskelin-test-window RELEASE_URL RELEASE_KEY\n", stderr);
    return 2;
  }
  vk::App app = vk::standard_app();
  app.settings.release_url = argv[1];
  app.settings.release_key = argv[2];
  app.settings.site_url = "http://127.0.0.1:9/";
  app.open_url = [](const std::string&) -> vk::Result<void> { return vk::fail("no browser in tests"); };
  return vk::run_launcher(app);
}
