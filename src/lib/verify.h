// The check of the files on disk against a release: every asset present with its size and
// SHA-256.
#pragma once
#include <filesystem>

#include "base/error.h"
#include "lib/release.h"

namespace vk {

// Success when every asset of `release` exists under `folder` with its size and SHA-256;
// otherwise "Нет файла <path>" or "Повреждён файл <path>" of the first that does not.
Result<void> verify(const std::filesystem::path& folder, const Release& release);
// The same check of one asset. A file counts only when it is a regular file reached without
// following a link.
Result<void> verify_file(const std::filesystem::path& folder, const Asset& asset);

}  // namespace vk
