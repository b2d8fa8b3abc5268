// The usage store "usage.json": the consent to usage statistics (the file exists and reads back)
// and the queue of messages not yet delivered.
#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vk::usage {

// One usage event as it is queued and sent. Written with its keys in declaration order; `label`
// is left out when it is empty.
struct Message {
  std::string client;
  std::string id;        // 32 lowercase hexadecimal digits, unique per message
  std::uint64_t at = 0;  // seconds since 1970-01-01 00:00 UTC
  std::string kind;
  std::string os;
  std::string version;
  std::uint64_t elapsed = 0;  // seconds, at most 86,400
  std::uint64_t amount = 0;
  std::string label;

  json::Value to_json() const;
  bool operator==(const Message&) const = default;
};

// The whole store file.
struct Record {
  std::string client;            // the installation code, 32 lowercase hexadecimal digits
  std::vector<Message> pending;  // oldest first

  json::Value to_json() const;
  bool operator==(const Record&) const = default;
};

// The process-wide store lock. Whoever reads the store to decide or change something holds it
// from the read to the end of its write. A plain mutex: an error or exception inside a holder
// (released by its guard) leaves it usable.
std::mutex& store_lock();

// The record in `path`, or nothing when statistics are off: a missing file, one larger than
// 65,536 bytes (not read), one that cannot be read or is not a valid record. Never changes the
// file. The caller holds the store lock.
std::optional<Record> load(const std::filesystem::path& path);

// Writes `record` as compact JSON through a temporary file in the same folder renamed over
// `path` (not flushed to the device), creating the folder. On failure the old file is untouched
// and the temporary file removed. The caller holds the store lock.
Result<void> save(const std::filesystem::path& path, const Record& record);

// Switches statistics on (keeps an existing record, otherwise writes a fresh installation code
// and an empty queue) or off (deletes the file). Takes the store lock.
Result<void> opt_in(const std::filesystem::path& path, bool on);

// Whether statistics are on, that is whether `load` gives a record. Takes the store lock.
bool enabled(const std::filesystem::path& path);

}  // namespace vk::usage
