// Staging a file by a patch from a file of an installed build: chosen where it moves fewer bytes
// than the file's downloads, applied as it arrives, its result checked chunk by chunk.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "lib/install/job.h"
#include "lib/install/lenders.h"
#include "lib/install/patch_ahead.h"
#include "lib/release.h"
#include "os/file.h"

namespace vk::installing {

// A patch of the release and the installed file it applies to.
struct PatchPlan {
  const Patch* patch = nullptr;
  std::filesystem::path reference;
};

// The files of the installed builds by their digests, as their release documents list them:
// the files a patch may start from. Read from the documents on first use.
class References {
 public:
  const std::filesystem::path* find(const Job& job, const Lenders& lenders, const Hash& digest);

 private:
  bool read_ = false;
  std::unordered_map<std::string, std::filesystem::path> by_digest_;
};

// The smallest patch of `asset` from a file an installed build holds, when it is smaller than the
// bytes that `steps` download; none for a file with a verified prefix, which its chunks finish.
std::optional<PatchPlan> choose_patch(const Job& job, const Lenders& lenders, const Asset& asset,
                                      std::size_t kept_chunks, const std::vector<Step>& steps,
                                      References& references);

// Applies the patch of `plan` to make `asset` (file `index` of the release) in `staged` (open for
// writing, empty): the patch comes from `downloads`, where it was queued, and is decoded into the
// file as it arrives (through a mapping of the file), and each chunk of the result is hashed from
// the file's own pages once it is whole and checked, then told to `proven` (the end of the bytes
// checked). Returns the number of chunks from the start that checked out: all of them when the
// patch made the file, fewer after any fault of the patch, its download or its reference, with the file cut back to
// them. Fails only when the install is paused or the file cannot be cut back.
Result<std::size_t> apply_patch(Job& job, const Asset& asset, const PatchPlan& plan, os::File& staged,
                                PatchAhead& downloads, std::size_t index,
                                const std::function<void(std::uint64_t)>& proven);

}  // namespace vk::installing
