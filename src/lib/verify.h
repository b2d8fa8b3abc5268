// The check of the files on disk against a release: every asset present with its size and
// SHA-256, proven chunk by chunk so that one large file is read on many threads at once.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "lib/release.h"
#include "os/file.h"

namespace vk {

class Pool;
namespace os {
class Folder;
}

// One file to check: `asset` at its path below `folder`.
struct FileToCheck {
  const os::Folder* folder = nullptr;
  const Asset* asset = nullptr;
};

// What the check of one file found, and what the file system said of the file when it was
// first opened (before any of its bytes were read).
struct FileChecked {
  enum class Found { good, missing, damaged };
  Found found = Found::good;
  std::optional<os::Identity> seen;
  std::optional<Error> why;  // of a file that did not open
};

// Whether `asset`'s chunks prove its file: there are some, they add up to its size, each is of
// 1 byte to 1 MiB, and the file's digest is written as one (64 lower-case hexadecimal digits; any
// other is held against the file, which then fails).
bool proven_by_chunks(const Asset& asset);

// Whether `file`, read from where it stands to its end, holds exactly `asset`'s size and digest.
// `buffer` and `sha` are scratch, reused from call to call.
bool holds_whole(os::File& file, const Asset& asset, std::vector<std::uint8_t>& buffer, Sha256& sha);
// Whether chunks [first, last) of `asset`, the first at `offset`, are in `file` with their
// SHA-256; true as soon as `given_up` is set (another part of the file failed already).
bool holds_chunks(os::File& file, const Asset& asset, std::size_t first, std::size_t last, std::uint64_t offset,
                  std::vector<std::uint8_t>& buffer, Sha256& sha, const std::atomic<bool>* given_up = nullptr);

// Checks `files` side by side on `workers` and on the calling thread: a file counts as good when
// it is a regular file reached without following a link, of its asset's size, and each of its
// asset's chunks has its SHA-256 (the chunks cover the file exactly, so that proves what the
// file's digest proves); an asset whose chunks do not add up to its size, or that has none, is
// held to the file's digest. Large files are cut into runs of chunks taken by whichever thread
// is free, largest files first. The calling thread calls `between` (when given) after each piece
// it checks; its error ends the check with that error. `passed`, when given, is called with the
// bytes of each piece that checks out, on the thread that checked it.
Result<std::vector<FileChecked>> check_files(std::span<const FileToCheck> files, Pool& workers,
                                             const std::function<Result<void>()>& between = {},
                                             const std::function<void(std::uint64_t)>& passed = nullptr);

// The outcome of a check of `release`'s assets as `found` (one per asset): success, or "Нет файла <path>" / "Повреждён файл <path>" of
// the first failing asset in the release's order, naming (Error::named) the paths of every one.
Result<void> outcome(const Release& release, const std::vector<FileChecked>& found);

// Success when every asset of `release` exists under `folder` with its size and SHA-256;
// otherwise the outcome() of the check. The files are checked on one thread per core.
Result<void> verify(const std::filesystem::path& folder, const Release& release);
// The check of every asset of `release` under `folder` on one thread per core, file by file.
Result<std::vector<FileChecked>> check_build(const std::filesystem::path& folder, const Release& release);
// The same on the threads of `workers`, which it shares with nothing else meanwhile. The assets
// marked in `checked` (when it is not empty) were checked already and are taken as they are.
// `passed` as for check_files().
Result<void> verify(const std::filesystem::path& folder, const Release& release, Pool& workers,
                    const std::vector<bool>& checked = {},
                    const std::function<void(std::uint64_t)>& passed = nullptr);
Result<std::vector<FileChecked>> check_build(const std::filesystem::path& folder, const Release& release,
                                             Pool& workers, const std::vector<bool>& checked = {},
                                             const std::function<void(std::uint64_t)>& passed = nullptr);

}  // namespace vk
