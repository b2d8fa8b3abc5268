// The record of what the launcher checked of a build: per file, what the file system said of it
// when its bytes were found to be the release's, so that a later install can take a file that
// has not changed since without reading it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "lib/release.h"
#include "os/file.h"

namespace vk {

class CheckedRecord {
 public:
  // "<build>.checked", beside the build's stored release document.
  static std::filesystem::path beside(const std::filesystem::path& build);
  // The record beside `build`; an empty one when it is missing, damaged or not one.
  static CheckedRecord load(const std::filesystem::path& build);

  // Whether the file of `asset` that the system now describes as `now` is the one checked: the
  // record holds the asset's path with its digest and size, and the same identity, changed
  // before the record was written (a change within the same tick of the system's clock as the
  // check might have left its change time as it was).
  bool holds(const Asset& asset, const os::Identity& now) const;
  // Notes that the file of `asset`, as `seen` before its bytes were read, checked out.
  void add(const Asset& asset, const os::Identity& seen);
  bool empty() const { return entries_.empty(); }

  // Stores the record beside `build`, replacing the one there (os::save).
  Result<void> save(const std::filesystem::path& build) const;

 private:
  struct Entry {
    std::string hash;  // the asset's digest, as the document writes it
    os::Identity seen;
  };
  std::unordered_map<std::string, Entry> entries_;
  std::int64_t written_ = 0;  // the change time of the record's file when it was loaded
};

// "verify" of the build `build`: every file of `release` checked as verify() checks it, with its
// outcome; the record beside the build is made anew from the files that checked out.
Result<void> verify_recorded(const std::filesystem::path& build, const Release& release);

}  // namespace vk
