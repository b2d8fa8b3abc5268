/*
 * Turns the text of state.json into a State and back. Loading runs from a size-bounded read
 * through parse_state to a check of the names, so a State that load hands out holds only accepted
 * ones; write and commit go the other way and check nothing. Rollback works on the values already
 * in the object and saves them through commit.
 */
#include "lib/state.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/version.h"
#include "os/path_text.h"
#include "os/whole_file.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// Far above any state file the launcher writes; a larger one is not a state file.
constexpr std::size_t kMaxStateFile = 64 * 1024;

Result<std::optional<std::string>> optional_text(const json::Value& value, std::string_view key) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    return fail(fmt::format("JSON: {}: expected a string or null, found {}", key, value.type_name()));
  }
  return value.get<std::string>();
}

Result<State> parse_state(std::string_view text) {
  VK_TRY_ASSIGN(auto root, json::parse(text));
  static constexpr std::string_view keys[] = {"current", "previous", "newest"};
  State state;
  std::optional<std::string>* fields[] = {&state.current, &state.previous, &state.newest};
  // The array form gives the three values by position, in the order of `keys`:
  // ["1.3.0",null,"1.3.0"] has no previous version. Position alone tells them apart, so an absent
  // value must be written as null.
  if (root.is_array()) {
    if (root.size() != 3) {
      return fail(fmt::format("JSON: expected an array of 3 values, found {}", root.size()));
    }
    for (std::size_t i = 0; i < 3; ++i) {
      VK_TRY_ASSIGN(auto value, optional_text(root[i], keys[i]));
      *fields[i] = std::move(value);
    }
    return state;
  }
  if (!root.is_object()) {
    return fail(fmt::format("JSON: expected an object, found {}", root.type_name()));
  }
  // In the object form an absent key leaves its field empty, just as null does, and unknown keys
  // are ignored.
  for (std::size_t i = 0; i < 3; ++i) {
    auto it = root.find(keys[i]);
    if (it == root.end()) continue;
    VK_TRY_ASSIGN(auto value, optional_text(*it, keys[i]));
    *fields[i] = std::move(value);
  }
  return state;
}

}  // namespace

Result<void> check_folder(std::string_view name) {
  std::string_view version = name;
  std::string_view suffix;
  if (auto at = name.find("-repair-"); at != std::string_view::npos) {
    version = name.substr(0, at);
    // 8 is the length of "-repair-", so "1.2.0-repair-a1" splits into "1.2.0" and "a1". A second
    // "-repair-" would land in the suffix and be refused for its hyphens.
    suffix = name.substr(at + 8);
  }
  VK_TRY(number(version));
  for (char c : suffix) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return fail("Некорректный каталог");
  }
  return {};
}

Result<State> State::load(const fs::path& dir) {
  auto text = os::read_file(dir / "state.json", kMaxStateFile);
  // Only a missing file means an empty state; another read error is passed on, so that an
  // unreadable file is not taken for a first start.
  if (!text && text.error().kind() == Error::Kind::missing) return State{};
  if (!text) return std::unexpected(text.error());
  auto state = parse_state(*text);
  if (!state) return state;
  for (const auto* name : {&state->current, &state->previous}) {
    if (*name) VK_TRY(check_folder(**name));
  }
  // `newest` is compared as a version and names no folder, so a repair suffix is not accepted
  // here.
  if (state->newest) VK_TRY(number(*state->newest));
  return state;
}

std::string State::write() const {
  auto text = [](const std::optional<std::string>& v) { return v ? json::quote(*v) : "null"; };
  return "{\"current\":" + text(current) + ",\"previous\":" + text(previous) +
         ",\"newest\":" + text(newest) + "}";
}

Result<void> State::commit(const fs::path& dir) const { return os::save(dir / "state.json", write()); }

Result<void> State::rollback(const fs::path& dir) {
  std::error_code ec;
  // Checked before the swap, so that a refused rollback leaves the object as it was.
  if (!previous || !fs::is_directory(dir / os::to_path(*previous), ec)) return fail("Нет предыдущей версии");
  // With current 1.3.0 and previous 1.2.0 the two change places, so a second rollback returns to
  // 1.3.0. `newest` keeps its value.
  std::swap(current, previous);
  return commit(dir);
}

}  // namespace vk
