#include "lib/checked.h"

#include <array>
#include <cstring>

#include "base/digest.h"
#include "lib/verify.h"
#include "os/whole_file.h"

namespace vk {
namespace {

// The format: this line, then per file its path, its asset's digest and size and what the system
// said of it, and the SHA-256 of all that last: a record cut short or changed is not one.
constexpr std::string_view kHeader = "voskelin checked 1\n";
constexpr std::size_t kMaxRecord = 256 << 20;
constexpr std::size_t kDigest = 32;

void put(std::string& out, std::uint64_t value, std::size_t bytes = 8) {
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool take(std::size_t bytes, std::string_view& out) {
    if (text_.size() - at_ < bytes) return false;
    out = text_.substr(at_, bytes);
    at_ += bytes;
    return true;
  }
  bool number(std::uint64_t& out, std::size_t bytes = 8) {
    std::string_view raw;
    if (!take(bytes, raw)) return false;
    out = 0;
    for (std::size_t i = bytes; i-- > 0;) out = out << 8 | static_cast<std::uint8_t>(raw[i]);
    return true;
  }
  bool done() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::filesystem::path CheckedRecord::beside(const std::filesystem::path& build) {
  return std::filesystem::path(build) += ".checked";
}

CheckedRecord CheckedRecord::load(const std::filesystem::path& build) {
  CheckedRecord record;
  auto file = os::File::open(beside(build), os::File::Mode::read);
  if (!file) return record;
  auto identity = file->identity();
  if (!identity || identity->size > kMaxRecord || identity->size < kHeader.size() + 4 + kDigest) return record;
  std::string text(static_cast<std::size_t>(identity->size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    auto n = file->read_at(std::span(reinterpret_cast<std::uint8_t*>(text.data()) + got, text.size() - got), got);
    if (!n || *n == 0) return record;
    got += *n;
  }
  const std::string_view body = std::string_view(text).substr(0, text.size() - kDigest);
  Sha256 sha;
  sha.update(body);
  const auto sum = sha.finish_raw();
  if (!body.starts_with(kHeader) || std::memcmp(sum.data(), text.data() + body.size(), kDigest) != 0) return record;
  Cursor in(body.substr(kHeader.size()));
  std::uint64_t count = 0;
  if (!in.number(count, 4)) return record;
  std::unordered_map<std::string, Entry> entries;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t length = 0, modified = 0, changed = 0;
    std::string_view path, hash, id;
    Entry entry;
    if (!in.number(length, 4) || !in.take(length, path) || !in.take(64, hash) || !in.number(entry.seen.size) ||
        !in.number(modified) || !in.number(changed) || !in.take(entry.seen.id.size(), id) ||
        !in.number(entry.seen.device)) {
      return record;
    }
    entry.hash = hash;
    entry.seen.modified = static_cast<std::int64_t>(modified);
    entry.seen.changed = static_cast<std::int64_t>(changed);
    std::memcpy(entry.seen.id.data(), id.data(), id.size());
    entries.insert_or_assign(std::string(path), std::move(entry));
  }
  if (!in.done()) return record;
  record.entries_ = std::move(entries);
  record.written_ = identity->changed;
  return record;
}

bool CheckedRecord::holds(const Asset& asset, const os::Identity& now) const {
  auto found = entries_.find(asset.path);
  return found != entries_.end() && found->second.seen == now && now.size == asset.size &&
         found->second.hash == asset.hash.str() && now.changed < written_;
}

void CheckedRecord::add(const Asset& asset, const os::Identity& seen) {
  entries_.insert_or_assign(asset.path, Entry{asset.hash.str(), seen});
}

Result<void> CheckedRecord::save(const std::filesystem::path& build) const {
  // Only a digest as the document writes it, 64 hexadecimal digits, is ever looked for.
  std::size_t count = 0;
  for (const auto& [path, entry] : entries_) count += entry.hash.size() == 64 ? 1 : 0;
  std::string out(kHeader);
  put(out, count, 4);
  for (const auto& [path, entry] : entries_) {
    if (entry.hash.size() != 64) continue;
    put(out, path.size(), 4);
    out += path;
    out += entry.hash;
    put(out, entry.seen.size);
    put(out, static_cast<std::uint64_t>(entry.seen.modified));
    put(out, static_cast<std::uint64_t>(entry.seen.changed));
    out.append(reinterpret_cast<const char*>(entry.seen.id.data()), entry.seen.id.size());
    put(out, entry.seen.device);
  }
  Sha256 sha;
  sha.update(out);
  const auto sum = sha.finish_raw();
  out.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return os::save(beside(build), out);
}

Result<void> verify_recorded(const std::filesystem::path& build, const Release& release) {
  VK_TRY_ASSIGN(const auto found, check_build(build, release));
  CheckedRecord record;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i].found == FileChecked::Found::good && found[i].seen) record.add(release.files[i], *found[i].seen);
  }
  // A record that cannot be stored leaves the files to be read again, as without one.
  if (!record.save(build)) {
    std::error_code ec;
    std::filesystem::remove(CheckedRecord::beside(build), ec);
  }
  return outcome(release, found);
}

}  // namespace vk
