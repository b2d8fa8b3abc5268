// The one command of the page, `action`: the pause flag, the argument check, and `work`, which
// runs one operation to its end.
#pragma once
#include <initializer_list>
#include <optional>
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

// The arguments of one `action` call.
struct ActionCall {
  std::string op;
  std::string channel;
  // Of "limit": the download limit in МБ/с (a million bytes a second), 0 or absent for none.
  std::optional<double> limit{};
  // Of "move" and "import": the folder, an absolute path.
  std::string path{};
};

// Reads the arguments object of an `action` call; a missing or non-string "op" or "channel",
// a "limit" that is not a number of 0 or more, or a "path" that is not a string, fails with the shell's argument error, before
// anything runs ("pause" included).
Result<ActionCall> action_arguments(const json::Value& args);

// The string arguments `keys` of a call of the page's `command`, in their order; a missing or
// non-string one fails with the shell's argument error.
Result<std::vector<std::string>> string_arguments(std::string_view command, const json::Value& args,
                                                  std::initializer_list<std::string_view> keys);

// Answers "pause" at once, before `work` and whatever the channel: sets PAUSED and returns
// true (the reply is null). False for every other operation.
bool pause_now(std::string_view op);

// Sets the download limit of every transfer of the process, those under way too, to `mbps`
// МБ/с; 0 is no limit.
void set_limit(double mbps);

// Answers "pause" and "limit" at once, as pause_now does: "limit" sets the download limit to
// call.limit. True when the call was one of them (the reply is null).
bool answer_now(const ActionCall& call);

// Every operation of `action`: "pause", then those run before the snapshot, then the others.
std::vector<std::string_view> operation_names();

// One operation to its end: a JSON reply or an error. Blocks; never call it on the window's
// thread. Thread-safe: several may run at once.
// `path` is the folder of "move" and "import", which fail without one.
Result<json::Value> work(App& app, std::string_view op, std::string_view channel, std::string_view path = {});

}  // namespace vk
