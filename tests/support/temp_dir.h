// A fresh folder per test, removed with everything in it at the end.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "os/path_text.h"

namespace vk::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / os::to_path(name); }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating parent folders; fails the test on error.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole file; fails the test on error.
std::string read_file(const std::filesystem::path& path);
// The names of the entries of `dir`, sorted.
std::vector<std::string> entries(const std::filesystem::path& dir);
// `text` with every `name` in it replaced by `path`: an expected error that names a file in a
// fresh temporary folder, written with a placeholder in a table of cases.
std::string with_path(std::string text, std::string_view name, const std::filesystem::path& path);

}  // namespace vk::test
