// What an install of a release will download, counted before it starts from the release
// documents stored beside the installed builds, so that an offer can say how large it is.
#pragma once
#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error.h"
#include "lib/release.h"

namespace vk {

// The bytes that installing `release` downloads when its chunks may come from `builds` (installed
// build folders, each with its release document beside it as "<folder>.json"): for each file,
// the ranges of its objects that `plan` asks for, given the chunks that those documents list for
// the file at the same path. A build without a readable document, or without a regular file at
// that path, lends nothing; what an earlier attempt staged is not counted off. The error of
// `plan` for a release whose objects do not hold its chunks.
Result<std::uint64_t> download_size(const Release& release, const std::vector<std::filesystem::path>& builds);

// The installed builds that an install into channel folder `channel` borrows chunks from: the
// channel's current and previous builds and the current builds of the channel folders `others`,
// each once. Folders whose state cannot be read lend nothing.
std::vector<std::filesystem::path> lending_builds(const std::filesystem::path& channel,
                                                  const std::vector<std::filesystem::path>& others);

}  // namespace vk
