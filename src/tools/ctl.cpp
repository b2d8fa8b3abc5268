// voskelin-ctl OP [CHANNEL]: one operation of the launcher without its window, for scripts,
// servers and tests. The reply goes to stdout, events and errors to stderr.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/json.h"
#include "main/action.h"
#include "main/app.h"

namespace {

void on_interrupt(int) {
  // The first Ctrl-C pauses a running install; the handler is reset, so a second one ends the
  // program the usual way.
  vk::PAUSED.store(true, std::memory_order_relaxed);
}

// One write per line, so that lines from several threads never mix.
void print_line(std::FILE* out, const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    print_line(stderr, "usage: voskelin-ctl OP [CHANNEL]");
    return 2;
  }
  std::string op = argv[1];
  std::string channel = argc == 3 ? argv[2] : "stable";

  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);

  vk::App app = vk::standard_app();
  app.emit = [](std::string_view event, const vk::json::Value& payload) -> vk::Result<void> {
    vk::json::Value line = vk::json::Value::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    print_line(stderr, vk::json::write(line));
    return {};
  };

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
