/*
 * Keeps the consent and the undelivered messages in one JSON file. Loading is a size-bounded read
 * followed by a parse, and a failure in either counts as statistics being off. Saving turns the
 * record back into JSON and replaces the file. load and save rely on the caller holding the store
 * lock, while opt_in and enabled take it themselves, so neither of those may be called with it
 * held.
 */
#include "usage/store.h"

#include <array>

#include "base/hex.h"
#include "os/file.h"
#include "os/random.h"
#include "os/system_error.h"
#include "os/whole_file.h"

namespace vk::usage {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxFile = 65536;

// The file's bytes, or nothing when it is not a readable regular file of at most kMaxFile bytes.
std::optional<std::string> read_store(const fs::path& path) {
  std::error_code ec;
  // Only regular files: opening a pipe or device could block or never end.
  auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  auto file = os::File::open(path, os::File::Mode::read);
  if (!file) return std::nullopt;
  auto size = file->size();
  if (!size || *size > kMaxFile) return std::nullopt;
  // The file may grow between the size check and the read: never read past the limit.
  std::string out(kMaxFile + 1, '\0');
  std::size_t filled = 0;
  // One read may return less than asked, so this goes on until the end of the file or a full
  // buffer. The buffer has one byte more than the limit: 65,536 bytes pass the check below, while
  // a 65,537th shows that the file is too large.
  while (filled < out.size()) {
    auto n = file->read(std::span(reinterpret_cast<std::uint8_t*>(out.data()) + filled, out.size() - filled));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    filled += *n;
  }
  if (filled > kMaxFile) return std::nullopt;
  out.resize(filled);
  return out;
}

Result<Message> parse_message(const json::Object& object) {
  Message m;
  auto string = [&](std::string_view key, std::string& out) -> Result<void> {
    VK_TRY_ASSIGN(auto v, object.string(key));
    out = std::move(v);
    return {};
  };
  auto number = [&](std::string_view key, std::uint64_t& out) -> Result<void> {
    VK_TRY_ASSIGN(auto v, object.u64(key));
    out = v;
    return {};
  };
  VK_TRY(string("client", m.client));
  VK_TRY(string("id", m.id));
  VK_TRY(number("at", m.at));
  VK_TRY(string("kind", m.kind));
  VK_TRY(string("os", m.os));
  VK_TRY(string("version", m.version));
  VK_TRY(number("elapsed", m.elapsed));
  VK_TRY(number("amount", m.amount));
  // Looked up first because to_json leaves out an empty label; a message without the key keeps the
  // default "".
  if (object.find("label")) VK_TRY(string("label", m.label));
  return m;
}

Result<Record> parse_record(std::string_view text) {
  VK_TRY_ASSIGN(auto root, json::parse(text));
  VK_TRY_ASSIGN(auto object, json::Object::of(root));
  Record record;
  VK_TRY_ASSIGN(auto client, object.string("client"));
  record.client = std::move(client);
  VK_TRY_ASSIGN(auto pending, object.array("pending"));
  for (std::size_t i = 0; i < pending.get().size(); ++i) {
    VK_TRY_ASSIGN(auto item, object.element("pending", i));
    // One message that does not parse fails the whole record, so load then gives nothing rather
    // than a shortened queue.
    VK_TRY_ASSIGN(auto message, parse_message(item));
    record.pending.push_back(std::move(message));
  }
  return record;
}

Result<std::string> random_code() {
  std::array<std::uint8_t, 16> bytes{};
  if (!os::random_bytes(bytes)) return fail("Нет источника случайных чисел");
  return hex::encode(bytes);
}

}  // namespace

json::Value Message::to_json() const {
  json::Value out = json::Value::object();
  out["client"] = client;
  out["id"] = id;
  out["at"] = at;
  out["kind"] = kind;
  out["os"] = os;
  out["version"] = version;
  out["elapsed"] = elapsed;
  out["amount"] = amount;
  if (!label.empty()) out["label"] = label;
  return out;
}

json::Value Record::to_json() const {
  json::Value out = json::Value::object();
  out["client"] = client;
  out["pending"] = json::Value::array();
  for (const Message& m : pending) out["pending"].push_back(m.to_json());
  return out;
}

std::mutex& store_lock() {
  // Never destroyed: a detached sender may still hold it while the process ends.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::optional<Record> load(const fs::path& path) {
  auto text = read_store(path);
  if (!text) return std::nullopt;
  auto record = parse_record(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

Result<void> save(const fs::path& path, const Record& record) {
  fs::path folder = path.parent_path();
  // A bare file name has an empty parent path, and there is no folder to create.
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(os::system_error("create", folder, ec));
  }
  return os::save_unflushed(path, json::write(record.to_json()));
}

Result<void> opt_in(const fs::path& path, bool on) {
  std::lock_guard guard(store_lock());
  if (on) {
    // A record that loads keeps its code and queue. Otherwise, even if an unreadable file is
    // there, a new code is made, by which send notices that its message belongs to an earlier
    // consent.
    if (load(path)) return {};
    VK_TRY_ASSIGN(auto client, random_code());
    return save(path, Record{std::move(client), {}});
  }
  std::error_code ec;
  // The entry itself, not what a link points to: a dangling link is removed as well.
  auto status = fs::symlink_status(path, ec);
  // Tested before ec, since a missing entry may set ec too; switching off twice succeeds.
  if (status.type() == fs::file_type::not_found) return {};
  if (ec) return std::unexpected(os::system_error("stat", path, ec));
  // remove also returns false, with ec clear, when the entry has vanished meanwhile; that counts
  // as done.
  if (!fs::remove(path, ec) && ec) return std::unexpected(os::system_error("remove", path, ec));
  return {};
}

bool enabled(const fs::path& path) {
  std::lock_guard guard(store_lock());
  return load(path).has_value();
}

}  // namespace vk::usage
