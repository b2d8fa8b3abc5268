// voskelin-ctl for tests: the same `work`, the same output and the same Ctrl-C pause, but over
// a data folder and a release server given on the command line instead of the built-in ones.
//   voskelin-test-ctl DATA_FOLDER RELEASE_URL RELEASE_KEY OP [CHANNEL]
#include <signal.h>

#include <cstdio>
#include <string>

#include "base/json.h"
#include "main/action.h"
#include "main/app.h"

namespace {

void on_interrupt(int) { vk::PAUSED.store(true, std::memory_order_relaxed); }

void print_line(std::FILE* out, const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    print_line(stderr, "usage: voskelin-test-ctl DATA_FOLDER RELEASE_URL RELEASE_KEY OP [CHANNEL]");
    return 2;
  }
  std::filesystem::path data = argv[1];
  std::string op = argv[4];
  std::string channel = argc == 6 ? argv[5] : "stable";

  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);

  vk::App app;
  app.settings.release_url = argv[2];
  app.settings.release_key = argv[3];
  app.settings.site_url = "http://127.0.0.1:9/";
  app.data_folder = [data]() -> vk::Result<std::filesystem::path> { return data; };
  app.emit = [](std::string_view event, const vk::json::Value& payload) -> vk::Result<void> {
    vk::json::Value line = vk::json::Value::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    print_line(stderr, vk::json::write(line));
    return {};
  };
  app.open_url = [](const std::string&) -> vk::Result<void> { return vk::fail("no browser in tests"); };

  if (vk::pause_now(op)) {
    print_line(stdout, "null");
    return 0;
  }
  auto reply = vk::work(app, op, channel);
  if (!reply) {
    print_line(stderr, reply.error().text());
    return 1;
  }
  print_line(stdout, vk::json::write(*reply));
  return 0;
}
