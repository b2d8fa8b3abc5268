#include "main/console.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/json.h"
#include "base/progress_bar.h"
#include "base/text.h"
#include "main/action.h"
#include "os/terminal.h"
#include "os/path_text.h"
#include "usage/sender.h"

namespace vk {
namespace {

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
    if (terminal) bar_.emplace(stderr, os::stderr_columns);
  }

  void emit(std::string_view event, const json::Value& payload) {
    std::lock_guard lock(mutex_);
    if (bar_ && event == "progress" && payload.is_object()) {
      // The final check shows its own bytes and no speed: it moves none.
      const std::string phase = text_of(payload, "phase");
      const bool check = phase == "Проверяем установку";
      const char* done = check && payload.contains("verified") ? "verified" : "done";
      // Bytes found in place from an earlier run are neither downloaded nor reused.
      bar_->update(phase, count_of(payload, done), count_of(payload, "total"),
                   count_of(payload, "downloaded") + count_of(payload, "reused"), !check);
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

  // Blanks the bar's line, with the "^C" the terminal echoed, for the pause's message.
  void clear() {
    std::lock_guard lock(mutex_);
    if (bar_) bar_->clear();
  }

 private:
  std::mutex mutex_;
  std::optional<ProgressBar> bar_;
};

std::optional<double> megabytes(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < 0) {
    return std::nullopt;
  }
  return value;
}

// Why `op` and `channel` fit no operation, before anything runs; nullopt when they fit. The
// words come from the command line: they are shown printable.
std::optional<std::string> misfit_of(std::string_view op, std::string_view channel) {
  if (channel != "stable" && channel != "beta") {
    return fmt::format("Неизвестный канал: {} (есть stable и beta)", printable(channel));
  }
  std::vector<std::string_view> names = operation_names();
  if (std::find(names.begin(), names.end(), op) == names.end()) {
    return fmt::format("Неизвестная команда: {} (все команды: voskelin-ctl --help)", printable(op));
  }
  return std::nullopt;
}

}  // namespace

std::expected<ActionCall, std::string> console_call(const std::vector<std::string_view>& words) {
  ActionCall call;
  std::vector<std::string_view> rest;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != "--limit") {
      rest.push_back(words[i]);
      continue;
    }
    if (i + 1 == words.size()) return std::unexpected("После --limit нужно число МБ/с");
    if (call.limit) return std::unexpected("--limit можно указать один раз");
    call.limit = megabytes(words[++i]);
    if (!call.limit) {
      return std::unexpected(
          fmt::format("Неверный предел --limit: {} (нужно число МБ/с, 0 или больше)", printable(words[i])));
    }
  }
  if (rest.empty()) return std::unexpected(std::string());
  call.op = rest[0];
  // "move PATH" and "import PATH [CHANNEL]" name a folder first; a relative one is taken from
  // the working directory.
  const bool folder = call.op == "move" || call.op == "import";
  if (folder) {
    if (rest.size() < 2 || rest.size() > (call.op == "move" ? 2u : 3u)) return std::unexpected(std::string());
    std::error_code ec;
    const std::filesystem::path given = os::to_path(rest[1]);
    std::filesystem::path path = std::filesystem::absolute(given, ec);
    call.path = os::path_text((ec ? given : path).lexically_normal());
    rest.erase(rest.begin() + 1);
  }
  if (rest.size() > 2) return std::unexpected(std::string());
  call.channel = rest.size() == 2 ? rest[1] : "stable";
  return call;
}

int run_console(App app, const ActionCall& call) {
  os::stop_on_interrupt(PAUSED);
  os::text_in_utf8();

  // What the game writes to its standard output must not reach the reply's.
  std::FILE* reply_out = os::set_stdout_aside().value_or(stdout);
  auto events = std::make_shared<Events>(os::stderr_is_terminal());
  app.emit = [events](std::string_view event, const json::Value& payload) -> Result<void> {
    events->emit(event, payload);
    return {};
  };

  if (call.limit) set_limit(*call.limit);
  if (answer_now(call)) {
    print_line(reply_out, "null");
    return kExitOk;
  }
  if (auto misfit = misfit_of(call.op, call.channel)) {
    print_line(stderr, *misfit);
    return kExitUsage;
  }
  auto reply = work(app, call.op, call.channel, call.path);
  if (!reply && reply.error().kind() == Error::Kind::paused) {
    events->clear();
  } else {
    events->finish();
  }
  // A message the operation queued goes out now or at a later start: the sender gets a few
  // seconds before this program ends, and ends sooner once the queue is sent or a send failed.
  usage::wait_for_sender(std::chrono::seconds(3));
  if (!reply) {
    print_line(stderr, reply.error().text());
    // A failure about several files (the damaged files of "verify") names them all in the reply.
    if (const auto& named = reply.error().named(); !named.empty()) {
      json::Value damaged = json::Value::array();
      for (const std::string& path : named) damaged.push_back(path);
      json::Value out = json::Value::object();
      out["damaged"] = std::move(damaged);
      print_line(reply_out, json::write(out));
    }
    return reply.error().kind() == Error::Kind::paused ? kExitPaused : kExitFailed;
  }
  // A person at the terminal is told what the snapshot leaves unsaid; scripts read the reply.
  if (call.op == "verify" && os::stderr_is_terminal()) print_line(stderr, "Файлы в порядке");
  print_line(reply_out, json::write(*reply));
  return kExitOk;
}

}  // namespace vk
