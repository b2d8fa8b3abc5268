// The release document: one build of the game for one platform and channel, its files, their
// content-defined chunks and the download objects that carry them.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vk {

// A SHA-256 digest as the document writes it. A release holds hundreds of thousands of them, so
// one in the form SHA-256 gives here (64 lowercase hexadecimal digits) is kept as its 32 bytes;
// any other text is kept as it stands, for validation to say what is wrong with it.
class Hash {
 public:
  Hash() = default;  // 64 zeros
  Hash(std::string_view text);
  Hash(const std::string& text) : Hash(std::string_view(text)) {}
  Hash(const char* text) : Hash(std::string_view(text)) {}
  // The text: lowercase hexadecimal, or the other text given.
  std::string str() const;
  bool operator==(const Hash& other) const;

 private:
  std::array<std::uint8_t, 32> bytes_{};
  std::shared_ptr<const std::string> other_;  // the text when it is not in that form
};

// A chunk of a file, or a download object (a run of whole consecutive chunks of one file).
struct Chunk {
  std::uint32_t size = 0;
  Hash hash;
  bool operator==(const Chunk&) const = default;
};

// A patch that turns the file whose SHA-256 is `from` (of an earlier release) into the file it
// is listed with; stored on the release server as objects/<hash>, `size` bytes.
struct Patch {
  Hash from;
  std::uint64_t size = 0;
  Hash hash;
  bool operator==(const Patch&) const = default;
};

// The most patches one file may list.
inline constexpr std::size_t kMaxPatches = 16;

struct Asset {
  std::string path;  // relative to the game folder, "/" between components
  Hash hash;  // of the whole file
  std::vector<Chunk> chunks;
  std::vector<Chunk> objects;
  std::uint64_t size = 0;
  // Written after "size" and only when there are any.
  std::vector<Patch> patches{};
  bool operator==(const Asset&) const = default;
};

struct Release {
  std::string platform;
  std::string channel;
  std::string version;
  std::string title;
  std::string notes;
  std::vector<Asset> files;
  // The UTC time the signature holds until, as written (2027-02-01T00:00:00Z); empty: no end.
  // Written after "notes" and only when set.
  std::string expires{};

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

// What a document says of its release before its files: the text the page shows.
struct Heading {
  std::string version;
  std::string title;
  std::string notes;
};

// The heading of the document that begins with `head` (all of it, or only its first bytes): read
// up to "files", which a written document puts last, and no further. Fails when the head does
// not hold the three texts before "files" (a document cut short, or written in another order).
Result<Heading> read_heading(std::string_view head);

}  // namespace vk
