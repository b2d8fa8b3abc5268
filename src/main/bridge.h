// The page's bridge without the window: it checks each message of the page, answers "pause" at
// once, runs every other call of `action` on a worker and hands replies and events to the
// window's thread. The window's back end (shell_gtk.cpp) gives it its threads.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "main/action.h"
#include "main/app.h"

namespace vk {

// Starts `job` on a worker thread; fails when no thread can take it (the job is then dropped).
using Spawn = std::function<Result<void>(std::function<void()> job)>;

// Has `fn` run later on the window's thread, after everything posted before (the bridge's
// events keep their order by it); never runs it in the caller.
using Post = std::function<void(std::function<void()> fn)>;

class Bridge {
 public:
  // The answer to one message of the page: a JSON value, or an error whose text rejects the
  // call. Called on the window's thread, at most once, and also destroyed there (it may hold
  // the web engine's objects).
  using Reply = std::function<void(const Result<json::Value>&)>;

  // Given each reply of `work` on the window's thread, right after the page got it.
  using Answered = std::function<void(const ActionCall& call, const Result<json::Value>& result)>;

  // A desktop notification that the page asks for with the command "notify", args {title,
  // body}. Its result is the reply: whether it was shown.
  struct Notice {
    std::string title;
    std::string body;
  };
  using Notify = std::function<bool(const Notice& notice)>;

  // Delivers events to the page: `run_script` is given a script for the page on the window's
  // thread. Replaces `app.emit` for as long as `app` lives; events emitted after `close` are
  // dropped. `app` must outlive every job that `spawn` runs.
  Bridge(App& app, Spawn spawn, Post post, std::function<void(const std::string& script)> run_script);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // One message of the page, as JSON text: {"command":"action","args":{"op":…,"channel":…}}
  // or "notify" (above). A refused message, "notify", "pause" and "limit" are answered before
  // this returns; every other call runs `work` on a worker and is answered on the window's
  // thread once it has ended, after the events that it emitted. Window's thread only.
  void receive(std::string_view message, Reply reply);

  // Sets what is told of each reply of `work` (the test hooks). Window's thread only.
  void on_answered(Answered answered);

  // Sets what shows the page's notifications, called on the window's thread; without it,
  // "notify" is an unknown command. Window's thread only.
  void on_notify(Notify notify);

  // Sets what the command "focus" does (no arguments; the reply is null): the window comes
  // forward and its page gets the keyboard. Without it, "focus" is an unknown command. Window's
  // thread only.
  void on_focus(std::function<void()> focus);

  // Opens the system's folder chooser for the command "choose_folder", args {title}: `done` is
  // called once, on the window's thread, with the chosen folder's absolute path, or nullopt when
  // the player closed the chooser without one; that is the reply (a string or null). Without
  // it, "choose_folder" is an unknown command. Window's thread only.
  using ChooseFolder = std::function<void(const std::string& title, std::function<void(std::optional<std::string>)> done)>;
  void on_choose_folder(ChooseFolder choose);

  // From now on nothing reaches the page: replies and events still to come are dropped.
  // Window's thread only.
  void close();

  // Whether calls of `work` are still running. Any thread.
  bool running() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace vk
