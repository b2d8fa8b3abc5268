// A real file system that ignores case and keeps it (the FUSE program voskelin-test-casefold-fs
// over a folder), mounted for as long as the object lives, where the test may mount one.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

namespace vk::test {

class Background;

class CasefoldFs {
 public:
  // Shows the folder `backing` at the folder `at`, creating both; waits until it is mounted.
  CasefoldFs(const std::filesystem::path& backing, const std::filesystem::path& at);
  // Unmounts and waits for the program; a failure fails the test.
  ~CasefoldFs();
  CasefoldFs(const CasefoldFs&) = delete;
  CasefoldFs& operator=(const CasefoldFs&) = delete;

  bool mounted() const { return refused_.empty(); }
  // Why it could not be had: no FUSE program built, no /dev/fuse, or the mount's own text.
  const std::string& refused() const { return refused_; }

 private:
  std::filesystem::path at_;
  std::unique_ptr<Background> program_;
  std::string refused_;
};

}  // namespace vk::test
