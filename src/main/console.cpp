#include "main/console.h"

#include <signal.h>

#include <cstdio>
#include <string>

#include "base/json.h"
#include "main/action.h"

namespace vk {
namespace {

void on_interrupt(int) { PAUSED.store(true, std::memory_order_relaxed); }

// One write per line, so that lines from several threads never mix.
void print_line(std::FILE* out, const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace

int run_console(App app, std::string_view op, std::string_view channel) {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);

  app.emit = [](std::string_view event, const json::Value& payload) -> Result<void> {
    json::Value line = json::Value::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    print_line(stderr, json::write(line));
    return {};
  };

  if (pause_now(op)) {
    print_line(stdout, "null");
    return 0;
  }
  auto reply = work(app, op, channel);
  if (!reply) {
    print_line(stderr, reply.error().text());
    return 1;
  }
  print_line(stdout, json::write(*reply));
  return 0;
}

}  // namespace vk
