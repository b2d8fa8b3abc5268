// The files of the release that an installed build may hold exactly, to be linked into the new
// build instead of written: found from the release documents, then checked through.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "lib/install/intact.h"
#include "lib/install/lenders.h"
#include "lib/install/resume.h"

namespace vk::installing {

// Per asset: the installed copies that may hold it exactly (their folders, and which source each
// is), and the one that does, to be linked. Until they are checked, each such file is taken to
// be the first one's.
struct Candidates {
  std::vector<std::vector<std::filesystem::path>> folders;
  std::vector<std::vector<std::size_t>> sources;
  std::vector<std::optional<std::size_t>> unchanged;
  // The unchanged copy is the one its build's record of checked files still holds: not read.
  std::vector<bool> trusted;
};

// The installed copies that may hold a file that nothing staged yet exactly: listed with the
// same size and digest in the copy's release document (the copy in use without one: of the same
// size).
Candidates find_candidates(const Job& job, const Lenders& lenders, const std::vector<Kept>& kept);

// Which of the candidates hold their file exactly: the first whose build's record of checked
// files still holds it, without reading it; else checked through, but for the files of the
// build in use that a repair checked already (`intact`). Whether that changed what `candidates`
// takes as unchanged (then the free space is to be counted again).
Result<bool> confirm_unchanged(Job& job, const Intact& intact, Candidates& candidates);

}  // namespace vk::installing
