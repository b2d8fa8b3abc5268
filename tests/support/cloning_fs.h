// A real file system that clones files (btrfs or XFS), made in an image file and loop-mounted on a
// folder for as long as the object lives, where the test may make and mount one (as root, with
// mkfs.btrfs or mkfs.xfs and a free loop device).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vk::test {

class CloningFs {
 public:
  enum class Kind { btrfs, xfs };
  // Makes the file system in the sparse file `image` (128 MiB for btrfs, the smallest it takes
  // comfortably; 320 MiB for XFS, which takes no less than 300) and mounts it on the folder `at`,
  // creating both.
  CloningFs(const std::filesystem::path& image, const std::filesystem::path& at, Kind kind = Kind::btrfs);
  // Unmounts and detaches the loop device; a failure fails the test.
  ~CloningFs();
  CloningFs(const CloningFs&) = delete;
  CloningFs& operator=(const CloningFs&) = delete;

  bool mounted() const { return refused_.empty(); }
  // Why making or mounting it was refused: the system's text.
  const std::string& refused() const { return refused_; }

 private:
  std::filesystem::path image_, at_;
  std::string refused_;
  bool attached_ = false;  // mount(8) was asked to attach the image
};

// Whether every extent of the file at `path` is shared with another file (a clone's, where
// neither was written since), as the file system reports it; false for a file without extents.
bool shares_every_extent(const std::filesystem::path& path);

// Where on its device the byte at `offset` of the file at `path` lies, as the file system maps it;
// nothing where no extent holds it.
std::optional<std::uint64_t> physical_offset(const std::filesystem::path& path, std::uint64_t offset);

}  // namespace vk::test
