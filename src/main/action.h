// The one command of the page, `action`: the pause flag, the argument check, and `work`, which
// runs one operation to its end.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/stop.h"
#include "main/app.h"

namespace vk {

// Set by "pause", cleared at the start of every "apply", read by its progress reporter and
// watched by its downloads, which it ends at once. Relaxed loads and stores.
extern Stop PAUSED;

// The two arguments of one `action` call.
struct ActionCall {
  std::string op;
  std::string channel;
};

// Reads the arguments object of an `action` call; a missing or non-string "op" or "channel"
// fails with the shell's argument error, before anything runs ("pause" included).
Result<ActionCall> action_arguments(const json::Value& args);

// Answers "pause" at once, before `work` and whatever the channel: sets PAUSED and returns
// true (the reply is null). False for every other operation.
bool pause_now(std::string_view op);

// Every operation of `action`: "pause", then those run before the snapshot, then the others.
std::vector<std::string_view> operation_names();

// One operation to its end: a JSON reply or an error. Blocks; never call it on the window's
// thread. Thread-safe: several may run at once.
Result<json::Value> work(App& app, std::string_view op, std::string_view channel);

}  // namespace vk
