// The per-channel state file "state.json": the version folder in use, the one before it (the
// target of a rollback) and the newest version ever installed (the downgrade guard).
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vk {

struct State {
  std::optional<std::string> current;
  std::optional<std::string> previous;
  std::optional<std::string> newest;

  // The state of channel folder `dir`; a missing file is the empty state. Folder names are
  // checked so that joined to `dir` they name an entry directly inside it.
  static Result<State> load(const std::filesystem::path& dir);
  // Writes `dir`/"state.json" atomically. The caller holds the folder's lock.
  Result<void> commit(const std::filesystem::path& dir) const;
  // Makes `previous` current again and commits; fails with "Нет предыдущей версии" when there
  // is none or its folder is gone. The caller holds the folder's lock.
  Result<void> rollback(const std::filesystem::path& dir);

  // The compact JSON form written by commit.
  std::string write() const;

  bool operator==(const State&) const = default;
};

// Whether `name` has the form of a version folder: a version text, optionally followed by
// "-repair-" and ASCII letters and digits (the error says why not).
Result<void> check_folder(std::string_view name);

}  // namespace vk
