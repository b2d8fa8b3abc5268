// A real small file system for a test: a tmpfs mounted on a folder for as long as the object
// lives, where the test may mount one (as root with the right to mount).
#pragma once
#include <filesystem>
#include <string>

namespace vk::test {

class Tmpfs {
 public:
  // Mounts a tmpfs of `size` (as mount(8) writes it: "1m") on the folder `at`, creating it.
  Tmpfs(const std::filesystem::path& at, const std::string& size);
  // Unmounts; a failure fails the test.
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return refused_.empty(); }
  // Why mounting was refused: the system's text.
  const std::string& refused() const { return refused_; }

 private:
  std::filesystem::path at_;
  std::string refused_;
};

}  // namespace vk::test
