#include "main/bridge.h"

#include <atomic>
#include <exception>
#include <utility>

#include <fmt/format.h>

namespace vk {

struct Bridge::Core {
  App& app;
  Spawn spawn;
  Post post;
  std::function<void(const std::string&)> run_script;
  Answered answered;            // window's thread only
  Notify notify;                // window's thread only
  std::function<void()> focus;  // window's thread only
  Bridge::ChooseFolder choose;  // window's thread only
  bool open = true;             // window's thread only
  std::atomic<int> running{0};  // jobs whose `work` has not ended; the App is in use while > 0
};

namespace {

// One call of `work` on its way. Only ever released on the window's thread: the reply may hold
// the web engine's objects.
struct Pending {
  ActionCall call;
  Bridge::Reply reply;
  Result<json::Value> result = json::Value(nullptr);
};

// One message of the page: its command, which `known` accepts, and its arguments; or the text
// that rejects it.
struct Message {
  std::string command;
  json::Value args;
};
Result<Message> read_message(std::string_view text, const std::function<bool(const json::Value&)>& known) {
  auto message = json::parse(text);
  if (!message || !message->is_object()) return fail("invalid command message");
  auto command = message->find("command");
  if (command == message->end() || !known(*command)) {
    std::string name = command != message->end() ? json::write(*command) : "undefined";
    return fail(fmt::format("command {} not found", name));
  }
  auto args = message->find("args");
  return Message{command->get<std::string>(), args != message->end() ? *args : json::Value()};
}

Result<json::Value> run_work(App& app, const ActionCall& call) {
  try {
    return work(app, call.op, call.channel, call.path);
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("the operation ended abnormally");
  }
}

}  // namespace

Bridge::Bridge(App& app, Spawn spawn, Post post, std::function<void(const std::string& script)> run_script)
    : core_(new Core{app, std::move(spawn), std::move(post), std::move(run_script), nullptr, nullptr, nullptr, nullptr}) {
  app.emit = [weak = std::weak_ptr<Core>(core_)](std::string_view event,
                                                 const json::Value& payload) -> Result<void> {
    auto core = weak.lock();
    if (!core) return {};
    std::string script =
        fmt::format("window.__voskelinEvent({},{})", json::quote(event), json::write(payload));
    core->post([weak, script = std::move(script)] {
      auto alive = weak.lock();
      if (alive && alive->open) alive->run_script(script);
    });
    return {};
  };
}

Bridge::~Bridge() { close(); }

void Bridge::receive(std::string_view text, Reply reply) {
  auto message = read_message(text, [this](const json::Value& command) {
    return command == "action" || (command == "notify" && core_->notify) || (command == "focus" && core_->focus) ||
           (command == "choose_folder" && core_->choose);
  });
  if (!message) {
    reply(std::unexpected(message.error()));
    return;
  }
  if (message->command == "focus") {
    core_->focus();
    reply(json::Value(nullptr));
    return;
  }
  if (message->command == "choose_folder") {
    auto title = string_arguments("choose_folder", message->args, {"title"});
    if (!title) {
      reply(std::unexpected(title.error()));
      return;
    }
    // Answered once the player has closed the chooser, which may be after the window closed.
    core_->choose((*title)[0], [weak = std::weak_ptr<Core>(core_), reply = std::move(reply)](std::optional<std::string> path) {
      auto alive = weak.lock();
      if (!alive || !alive->open) return;
      reply(path ? json::Value(*path) : json::Value(nullptr));
    });
    return;
  }
  if (message->command == "notify") {
    auto notice = string_arguments("notify", message->args, {"title", "body"});
    if (!notice) {
      reply(std::unexpected(notice.error()));
      return;
    }
    reply(json::Value(core_->notify(Notice{std::move((*notice)[0]), std::move((*notice)[1])})));
    return;
  }
  auto call = action_arguments(message->args);
  if (!call) {
    reply(std::unexpected(call.error()));
    return;
  }
  if (answer_now(*call)) {
    reply(json::Value(nullptr));
    return;
  }
  auto pending = std::make_shared<Pending>(Pending{std::move(*call), std::move(reply)});
  core_->running.fetch_add(1);
  // The job hands its only reference to the window's thread; this function keeps its own until
  // it returns, so the last one is always released on the window's thread.
  auto started = core_->spawn([core = core_, job = pending]() mutable {
    job->result = run_work(core->app, job->call);
    core->running.fetch_sub(1);
    core->post([weak = std::weak_ptr<Core>(core), job = std::move(job)] {
      auto alive = weak.lock();
      if (!alive || !alive->open) return;
      job->reply(job->result);
      if (alive->answered) alive->answered(job->call, job->result);
    });
  });
  if (!started) {
    core_->running.fetch_sub(1);
    pending->reply(std::unexpected(started.error()));
  }
}

void Bridge::on_answered(Answered answered) { core_->answered = std::move(answered); }

void Bridge::on_notify(Notify notify) { core_->notify = std::move(notify); }

void Bridge::on_focus(std::function<void()> focus) { core_->focus = std::move(focus); }

void Bridge::on_choose_folder(ChooseFolder choose) { core_->choose = std::move(choose); }

void Bridge::close() { core_->open = false; }

bool Bridge::running() const { return core_->running.load() > 0; }

}  // namespace vk
