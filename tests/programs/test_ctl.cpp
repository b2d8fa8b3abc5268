// voskelin-ctl for tests: the same operation, output and Ctrl-C pause, but over a data folder
// and a release server given on the command line instead of the built-in ones.
//   voskelin-test-ctl DATA_FOLDER RELEASE_URL[;MIRROR...] RELEASE_KEY [--limit MBPS] OP [CHANNEL]
#include <cstdlib>
#include <iostream>

#include "lib/settings.h"
#include "main/console.h"
#include "os/arguments.h"
#include "os/path_text.h"

int main(int argc, char** argv) {
  const std::vector<std::string> words = vk::os::arguments(argc, argv);
  std::expected<vk::ActionCall, std::string> call = std::unexpected(std::string());
  if (words.size() >= 3) call = vk::console_call(std::vector<std::string_view>(words.begin() + 3, words.end()));
  if (!call) {
    if (!call.error().empty()) std::cerr << call.error() << '\n';
    std::cerr << "usage: voskelin-test-ctl DATA_FOLDER RELEASE_URL RELEASE_KEY [--limit MBPS] OP "
                 "[CHANNEL]\n";
    return 2;
  }
  std::filesystem::path data = vk::os::to_path(words[0]);
  vk::App app;
  // RELEASE_URL may list mirrors after it, separated by ";", as the build setting does.
  std::vector<std::string> bases = vk::mirrors_of(words[1]);
  app.settings.release_url = bases.empty() ? "" : bases.front();
  if (!bases.empty()) app.settings.release_mirrors.assign(bases.begin() + 1, bases.end());
  app.settings.release_key = words[2];
  app.settings.site_url = "http://127.0.0.1:9/";
  app.data_folder = [data]() -> vk::Result<std::filesystem::path> { return data; };
  app.open_url = [](const std::string&) -> vk::Result<void> { return vk::fail("no browser in tests"); };
  // VOSKELIN_TEST_SITE: the site, whose "measure" is the statistics collector.
  if (const char* site = std::getenv("VOSKELIN_TEST_SITE")) app.settings.site_url = site;
  // VOSKELIN_TEST_AVAILABLE: the free space every file system reports, in bytes.
  if (const char* available = std::getenv("VOSKELIN_TEST_AVAILABLE")) {
    std::uint64_t bytes = std::stoull(available);
    app.available_space = [bytes](const std::filesystem::path&) -> vk::Result<std::uint64_t> { return bytes; };
  }
  return vk::run_console(std::move(app), *call);
}
