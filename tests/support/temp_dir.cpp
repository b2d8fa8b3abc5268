#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

namespace vk::test {

// A new folder of a random name that no other test holds: create_directory tells whether it
// made the folder or found it there.
TempDir::TempDir() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path path = base / os::to_path(fmt::format("voskelin-test-{:08x}{:08x}", random(), random()));
    std::error_code ec;
    if (std::filesystem::create_directory(path, ec)) {
      std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
      path_ = path;
      return;
    }
  }
  std::abort();
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away its own rights to the folder, which would stop remove_all; the
  // error codes keep this destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(os::path_text(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

std::string with_path(std::string text, std::string_view name, const std::filesystem::path& path) {
  const std::string replacement = os::path_text(path);
  for (std::size_t at = 0; (at = text.find(name, at)) != std::string::npos; at += replacement.size()) {
    text.replace(at, name.size(), replacement);
  }
  return text;
}

}  // namespace vk::test
