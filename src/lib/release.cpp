#include "lib/release.h"

#include <new>
#include <unordered_set>

#include "base/hex.h"
#include "base/json.h"
#include "base/text.h"
#include "base/version.h"
#include "lib/platform.h"

namespace vk {
namespace {

constexpr std::uint64_t kMaxChunk = 1'048'576;
constexpr std::uint64_t kMaxObject = 17'825'792;

Result<std::vector<Chunk>> read_chunks(const json::Object& asset, std::string_view key) {
  auto list = asset.array(key);
  if (!list) return std::unexpected(list.error());
  // No reserve from the count: a hostile list of numbers would claim far more than its bytes.
  std::vector<Chunk> out;
  for (std::size_t i = 0; i < list->get().size(); ++i) {
    auto entry = asset.element(key, i);
    if (!entry) return std::unexpected(entry.error());
    auto size = entry->u32("size");
    if (!size) return std::unexpected(size.error());
    auto hash = entry->string("hash");
    if (!hash) return std::unexpected(hash.error());
    out.push_back({*size, std::move(*hash)});
  }
  return out;
}

Result<Asset> read_asset(const json::Object& doc, std::size_t index) {
  auto object = doc.element("files", index);
  if (!object) return std::unexpected(object.error());
  Asset asset;
  auto path = object->string("path");
  if (!path) return std::unexpected(path.error());
  asset.path = std::move(*path);
  auto hash = object->string("hash");
  if (!hash) return std::unexpected(hash.error());
  asset.hash = std::move(*hash);
  auto chunks = read_chunks(*object, "chunks");
  if (!chunks) return std::unexpected(chunks.error());
  asset.chunks = std::move(*chunks);
  auto objects = read_chunks(*object, "objects");
  if (!objects) return std::unexpected(objects.error());
  asset.objects = std::move(*objects);
  auto size = object->u64("size");
  if (!size) return std::unexpected(size.error());
  asset.size = *size;
  return asset;
}

void write_chunks(std::string& out, const std::vector<Chunk>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += "{\"size\":";
    out += std::to_string(list[i].size);
    out += ",\"hash\":";
    out += json::quote(list[i].hash);
    out += '}';
  }
  out += ']';
}

bool valid_component(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  if (c.back() == ' ' || c.back() == '.') return false;
  return c.find_first_of(std::string_view(":\\\0", 3)) == std::string_view::npos;
}

bool valid_path(std::string_view path) {
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    if (!valid_component(path.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Hexadecimal text that decodes to exactly 32 bytes; the decoder's own error otherwise, or
// `wrong_length` when it decodes to another length.
Result<void> digest_text(std::string_view text, const char* wrong_length) {
  auto bytes = hex::decode(text);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != 32) return fail(wrong_length);
  return {};
}

// Where a hash stands: files[`file`].hash, or files[`file`].`list`[`entry`].hash.
struct Place {
  std::size_t file;
  const char* list = nullptr;  // "chunks" or "objects"
  std::size_t entry = 0;
};

// Every digest is compared with the lowercase form that SHA-256 gives here, so a hash in any
// other form could never match: `message`, with the hash's place in the document as its cause.
Result<void> lowercase_digest(std::string_view text, const char* message, Place place) {
  if (text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos) return {};
  std::string where = "files[" + std::to_string(place.file) + "]";
  if (place.list) where += std::string(".") + place.list + "[" + std::to_string(place.entry) + "]";
  return fail(message, Error(where + ".hash: not 64 lowercase hexadecimal digits"));
}

// `index` is the asset's place in "files".
Result<void> validate_asset(const Asset& asset, std::size_t index) {
  std::size_t next = 0;
  for (std::size_t k = 0; k < asset.objects.size(); ++k) {
    const Chunk& object = asset.objects[k];
    if (object.size < 1 || object.size > kMaxObject) return fail("Некорректный объект");
    VK_TRY(digest_text(object.hash, "Некорректный объект"));
    VK_TRY(lowercase_digest(object.hash, "Некорректный объект", {index, "objects", k}));
    std::uint64_t remaining = object.size;
    while (remaining > 0) {
      if (next == asset.chunks.size()) return fail("Не хватает блоков");
      if (asset.chunks[next].size > remaining) return fail("Разрыв блока");
      remaining -= asset.chunks[next].size;
      ++next;
    }
  }
  if (next != asset.chunks.size()) return fail("Не все блоки доступны");
  VK_TRY(digest_text(asset.hash, "Некорректный список блоков"));
  VK_TRY(lowercase_digest(asset.hash, "Некорректный список блоков", {index}));
  std::uint64_t sum = 0;
  for (std::size_t k = 0; k < asset.chunks.size(); ++k) {
    const Chunk& chunk = asset.chunks[k];
    if (chunk.size < 1 || chunk.size > kMaxChunk || chunk.hash.size() != 64) {
      return fail("Некорректный список блоков");
    }
    VK_TRY(lowercase_digest(chunk.hash, "Некорректный список блоков", {index, "chunks", k}));
    sum += chunk.size;
  }
  if (sum != asset.size) return fail("Некорректный список блоков");
  return {};
}

}  // namespace

namespace {

Result<Release> read_document(const json::Value& root) {
  auto doc = json::Object::of(root);
  if (!doc) return std::unexpected(doc.error());
  Release release;
  for (auto [key, field] : {std::pair{"platform", &release.platform}, {"channel", &release.channel},
                            {"version", &release.version}, {"title", &release.title},
                            {"notes", &release.notes}}) {
    auto value = doc->string(key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  auto files = doc->array("files");
  if (!files) return std::unexpected(files.error());
  for (std::size_t i = 0; i < files->get().size(); ++i) {
    auto asset = read_asset(*doc, i);
    if (!asset) return std::unexpected(asset.error());
    release.files.push_back(std::move(*asset));
  }
  return release;
}

}  // namespace

Result<Release> Release::read(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(root.error());
  Result<Release> release = fail("JSON: out of memory");
  try {
    release = read_document(*root);
  } catch (const std::bad_alloc&) {
    // `release` still holds the error.
  }
  json::discard(*root);
  return release;
}

std::string Release::write() const {
  std::string out = "{\"platform\":" + json::quote(platform) + ",\"channel\":" + json::quote(channel) +
                    ",\"version\":" + json::quote(version) + ",\"title\":" + json::quote(title) +
                    ",\"notes\":" + json::quote(notes) + ",\"files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Asset& asset = files[i];
    if (i) out += ',';
    out += "{\"path\":" + json::quote(asset.path) + ",\"hash\":" + json::quote(asset.hash) + ",\"chunks\":";
    write_chunks(out, asset.chunks);
    out += ",\"objects\":";
    write_chunks(out, asset.objects);
    out += ",\"size\":" + std::to_string(asset.size) + '}';
  }
  out += "]}";
  return out;
}

Result<void> Release::validate(std::string_view expected_platform, std::string_view expected_channel) const {
  if (platform != expected_platform || channel != expected_channel ||
      (channel != "stable" && channel != "beta")) {
    return fail("Не тот канал или платформа");
  }
  VK_TRY(number(version));

  std::unordered_set<std::string> seen;
  seen.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Asset& asset = files[i];
    if (!valid_path(asset.path) || !seen.insert(unicode_lower(asset.path)).second) {
      return fail("Недопустимый путь");
    }
    VK_TRY(validate_asset(asset, i));
  }

  auto executable = binary(platform);
  for (const Asset& asset : files) {
    if (executable && asset.path == *executable && asset.size != 0) return {};
  }
  return fail("В выпуске нет игры");
}

}  // namespace vk
