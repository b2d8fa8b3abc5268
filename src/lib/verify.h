// The check of the files on disk against a release: every asset present with its size and
// SHA-256.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/error.h"
#include "lib/release.h"

namespace vk {

class Pool;

// Success when every asset of `release` exists under `folder` with its size and SHA-256;
// otherwise "Нет файла <path>" or "Повреждён файл <path>" of the first that does not. The files
// are checked side by side on one thread per core, the result is still that of a check in order.
Result<void> verify(const std::filesystem::path& folder, const Release& release);
// The same on the threads of `workers`, which it shares with nothing else meanwhile. The assets
// marked in `checked` (when it is not empty) were checked already and are taken as they are.
// `passed`, when given, is called with the size of each file that passes, on the thread that
// checked it.
Result<void> verify(const std::filesystem::path& folder, const Release& release, Pool& workers,
                    const std::vector<bool>& checked = {},
                    const std::function<void(std::uint64_t)>& passed = nullptr);
// The same check of one asset. A file counts only when it is a regular file reached without
// following a link.
Result<void> verify_file(const std::filesystem::path& folder, const Asset& asset);

}  // namespace vk
