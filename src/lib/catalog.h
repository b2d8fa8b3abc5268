// The release builder: turns a game build in a folder into a release document and writes its
// download objects into a publication folder ("objects/" + the hash of each object).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "lib/release.h"

namespace vk {

// An object may end after a chunk whose last byte has its low four bits zero once it holds this
// much, and always ends once it holds the hard limit.
inline constexpr std::size_t kObjectSoftLimit = 2'097'152;
inline constexpr std::size_t kObjectHardLimit = 16'777'216;

struct CatalogOptions {
  // Files read at the same time; 0 means one per processor. The release is the same for any value.
  unsigned threads = 0;
  // Told the bytes read so far and the bytes of all files; called from the working threads, one
  // call at a time.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  // Told the size of each object saved; an object already in the folder with the same bytes is
  // left untouched and not told. Called from the saving threads, one call at a time.
  std::function<void(std::uint64_t bytes)> saved;
  // When not 0, the most bytes the release document may take: a build whose document could not
  // be this small is refused once its files are listed, before any object is written.
  std::uint64_t max_document = 0;
  // Earlier releases' game folders: each file that changed since one of them gets a patch from
  // its file there, where that moves far fewer bytes than its chunks (see add_patches).
  std::vector<std::filesystem::path> previous{};
  // A patch is listed only when it is smaller than this share (per cent, 1 to 100) of the chunk
  // bytes that an update from its earlier file would download.
  unsigned patch_percent = 50;
};

// Builds the release of the files under `game` and writes every object into
// `publication`/"objects" (each object once, through os::save, unless it is there already).
// Fails with "Каталог публикации внутри игры", "Ссылка вместо файла " + the link's path in
// debug notation, "Имя файла не UTF-8", a folder, read or write error, the refusal of a document
// larger than `max_document` (naming both sizes), or the error of Release::validate. Objects
// written before an error stay.
Result<Release> catalog(const std::filesystem::path& game, const std::filesystem::path& publication,
                        std::string platform, std::string channel, std::string version,
                        std::string title, std::string notes, const CatalogOptions& options = {});

}  // namespace vk
