// The release document: one build of the game for one platform and channel, its files, their
// content-defined chunks and the download objects that carry them.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vk {

// A chunk of a file, or a download object (a run of whole consecutive chunks of one file).
struct Chunk {
  std::uint32_t size = 0;
  std::string hash;  // SHA-256, 64 hexadecimal digits
  bool operator==(const Chunk&) const = default;
};

struct Asset {
  std::string path;  // relative to the game folder, "/" between components
  std::string hash;  // SHA-256 of the whole file
  std::vector<Chunk> chunks;
  std::vector<Chunk> objects;
  std::uint64_t size = 0;
  bool operator==(const Asset&) const = default;
};

struct Release {
  std::string platform;
  std::string channel;
  std::string version;
  std::string title;
  std::string notes;
  std::vector<Asset> files;

  // Reads a document; unknown keys are ignored. Fails with the JSON reader's message, which
  // names the field and its place. The caller validates afterwards.
  static Result<Release> read(std::string_view json);
  // Compact JSON, keys in document order.
  std::string write() const;
  // The same text in pieces, one file of the release at a time, for a document too large to be
  // held beside its release.
  void write(const std::function<void(std::string_view)>& out) const;
  // Checks the document against the expected platform and channel and for inner consistency;
  // the first failure is returned. No I/O.
  Result<void> validate(std::string_view platform, std::string_view channel) const;

  bool operator==(const Release&) const = default;
};

}  // namespace vk
