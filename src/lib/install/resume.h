// What an earlier attempt at the same release staged and verified, read back before anything
// else is staged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/install/job.h"
#include "os/file.h"

namespace vk::installing {

// The verified chunk prefix of a staged file: how many chunks, and their bytes; whether the
// file is the release's file exactly, and whether it must be made afresh instead of written
// into (a file shared with an installed build that is not exactly the release's).
struct Kept {
  std::size_t chunks = 0;
  std::uint64_t bytes = 0;
  bool whole = false;
  bool replace = false;
};

// Each file's kept prefix (in the release's order), and whether the staging folder there is
// this release's, to be kept.
struct Resumed {
  std::vector<Kept> kept;
  bool keep = false;
};

// Reads up to out.size() bytes at `offset`, stopping early only at the end of the file.
Result<std::size_t> read_full_at(os::File& file, std::span<std::uint8_t> out, std::uint64_t offset);

Result<Resumed> kept_prefixes(Job& job, os::Folder& channel);

}  // namespace vk::installing
