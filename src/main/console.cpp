#include "main/console.h"

#include <signal.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "base/json.h"
#include "base/progress_bar.h"
#include "main/action.h"
#include "os/terminal.h"

namespace vk {
namespace {

void on_interrupt(int) { PAUSED.store(true, std::memory_order_relaxed); }

// One write per line, so that lines from several threads never mix.
void print_line(std::FILE* out, const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

std::string text_of(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::uint64_t count_of(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// stderr's lines: "progress" events drawn as one bar on a terminal, every other event as a
// line of JSON. Events come from the operation's threads.
class Events {
 public:
  explicit Events(bool terminal) {
    if (terminal) bar_.emplace(stderr);
  }

  void emit(std::string_view event, const json::Value& payload) {
    std::lock_guard lock(mutex_);
    if (bar_ && event == "progress" && payload.is_object()) {
      bar_->update(text_of(payload, "phase"), count_of(payload, "done"), count_of(payload, "total"));
      return;
    }
    if (bar_) bar_->finish();
    json::Value line = json::Value::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    print_line(stderr, json::write(line));
  }

  // Ends the bar's line before the reply or the error.
  void finish() {
    std::lock_guard lock(mutex_);
    if (bar_) bar_->finish();
  }

 private:
  std::mutex mutex_;
  std::optional<ProgressBar> bar_;
};

}  // namespace

int run_console(App app, std::string_view op, std::string_view channel) {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);

  auto events = std::make_shared<Events>(os::stderr_is_terminal());
  app.emit = [events](std::string_view event, const json::Value& payload) -> Result<void> {
    events->emit(event, payload);
    return {};
  };

  if (pause_now(op)) {
    print_line(stdout, "null");
    return 0;
  }
  auto reply = work(app, op, channel);
  events->finish();
  if (!reply) {
    print_line(stderr, reply.error().text());
    return 1;
  }
  print_line(stdout, json::write(*reply));
  return 0;
}

}  // namespace vk
