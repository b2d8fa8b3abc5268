// A fresh folder with a random name inside a given folder, removed with its contents when the
// owner is done with it.
#pragma once
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace vk::os {

class TempFolder {
 public:
  // Creates `parent`/`prefix` + six random letters and digits, readable and writable by its
  // owner only (mode 0700 here). The name is new: an existing entry is never reused.
  static Result<TempFolder> create(const std::filesystem::path& parent, std::string_view prefix);

  TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFolder& operator=(TempFolder&&) = delete;
  TempFolder(const TempFolder&) = delete;
  // Removes the folder and everything in it; links inside are removed, never followed.
  ~TempFolder();

  const std::filesystem::path& path() const { return path_; }

  // Removes every folder of `parent` named like those `create` makes with `prefix`: left by a
  // process that ended before removing its own. Only for callers that know no such folder is
  // still in use (they hold the lock under which all of them are made). Errors are ignored.
  static void remove_left(const std::filesystem::path& parent, std::string_view prefix);

 private:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace vk::os
