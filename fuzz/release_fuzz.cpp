// The release document: what reads is validated, written back and read again to the same
// release; what does not read is refused with a printable message. The streaming reader must
// agree with reading the document through a whole JSON tree: the same release or the same error.
#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "fuzz/driver.h"
#include "fuzz/printable_check.h"
#include "lib/freshness.h"
#include "lib/release.h"

namespace vk::fuzz {
namespace {

// Reads both "chunks" and "objects", whose entries have the same shape. The first entry that fails
// ends the read, and within an entry "size" is looked at before "hash", so an entry with both
// wrong reports its size.
Result<std::vector<Chunk>> tree_chunks(const json::Object& asset, std::string_view key) {
  auto list = asset.array(key);
  if (!list) return std::unexpected(list.error());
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

// "patches", which may be left out: each entry's "from", "size" and "hash" in that order.
Result<std::vector<Patch>> tree_patches(const json::Object& asset) {
  std::vector<Patch> out;
  // A missing key gives an empty list, while a key that is present but holds something else goes
  // on to array() and its error.
  if (asset.find("patches") == nullptr) return out;
  auto list = asset.array("patches");
  if (!list) return std::unexpected(list.error());
  for (std::size_t i = 0; i < list->get().size(); ++i) {
    auto entry = asset.element("patches", i);
    if (!entry) return std::unexpected(entry.error());
    auto from = entry->string("from");
    if (!from) return std::unexpected(from.error());
    // Patch sizes are read as 64 bits, chunk and object sizes as 32. The dictionary's 4294967296,
    // one past the 32-bit range, probes that difference.
    auto size = entry->u64("size");
    if (!size) return std::unexpected(size.error());
    auto hash = entry->string("hash");
    if (!hash) return std::unexpected(hash.error());
    out.push_back({std::move(*from), *size, std::move(*hash)});
  }
  return out;
}

// The order of the reads decides which error comes out when several fields are wrong: path, hash,
// chunks, objects, size, patches. A file with a bad "hash" and a bad "size" reports the hash,
// wherever the two stand in the text. Moving a read here changes the error that fuzz_one()
// compares.
Result<Asset> tree_asset(const json::Object& doc, std::size_t index) {
  auto object = doc.element("files", index);
  if (!object) return std::unexpected(object.error());
  Asset asset;
  auto path = object->string("path");
  if (!path) return std::unexpected(path.error());
  asset.path = std::move(*path);
  auto hash = object->string("hash");
  if (!hash) return std::unexpected(hash.error());
  asset.hash = std::move(*hash);
  auto chunks = tree_chunks(*object, "chunks");
  if (!chunks) return std::unexpected(chunks.error());
  asset.chunks = std::move(*chunks);
  auto objects = tree_chunks(*object, "objects");
  if (!objects) return std::unexpected(objects.error());
  asset.objects = std::move(*objects);
  auto size = object->u64("size");
  if (!size) return std::unexpected(size.error());
  asset.size = *size;
  auto patches = tree_patches(*object);
  if (!patches) return std::unexpected(patches.error());
  asset.patches = std::move(*patches);
  return asset;
}

// The document read field by field, in the order of the fields, from its whole tree.
Result<Release> tree_read(std::string_view text) {
  // The whole text is parsed before any field is looked at, so a syntax error at the very end wins
  // over a wrong field at the start: {"platform":1 without its closing brace fails as JSON, not
  // for its platform.
  auto root = json::parse(text);
  if (!root) return std::unexpected(root.error());
  auto doc = json::Object::of(*root);
  if (!doc) return std::unexpected(doc.error());
  Release release;
  // Each key is paired with the member it fills, and the list order is the order of the errors: an
  // empty object {} fails on "platform".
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
    auto asset = tree_asset(*doc, i);
    if (!asset) return std::unexpected(asset.error());
    release.files.push_back(std::move(*asset));
  }
  // "expires", which may be left out, comes last among the fields and must be a UTC time.
  if (doc->find("expires") != nullptr) {
    auto expires = doc->string("expires");
    if (!expires) return std::unexpected(expires.error());
    // The parsed time serves only as a test; the release keeps the text as it was written.
    if (!utc_seconds(*expires)) {
      // This wording is part of the comparison: fuzz_one() wants the streaming reader's error text
      // to be equal to it, so the two messages must change together.
      return fail(fmt::format("JSON: expires: {} is not a UTC time like 2027-02-01T00:00:00Z", debug_quoted(*expires)));
    }
    release.expires = std::move(*expires);
  }
  return release;
}

}  // namespace

std::span<const std::string_view> dictionary() {
  // Static, because the returned span points into this array after the call ends. Keys carry their
  // colon or opening bracket, so that one insertion gives the start of a field.
  static constexpr std::string_view words[] = {
      "{", "}", "[", "]", ",", ":", "\"", "\"platform\":", "\"channel\":", "\"version\":", "\"files\":[",
      "\"path\":", "\"hash\":", "\"chunks\":[", "\"objects\":[", "\"size\":", "{\"size\":1,\"hash\":\"\"}",
      "\"linux\"", "\"stable\"", "\"1.0.0\"", "\"voskelin.x86_64\"", "4294967296", "0", "-1", "1.5", "null",
      "\"title\":", "\"notes\":", "\"x\":", "\"patches\":[", "\"from\":", "\"expires\":",
      "\"2027-02-01T00:00:00Z\"",
      "{\"from\":\"\",\"size\":1,\"hash\":\"\"}"};
  return words;
}

void fuzz_one(std::span<const std::uint8_t> input) {
  std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  auto release = Release::read(text);
  auto tree = tree_read(text);
  // Comes first because the lines below rely on it: past this check either both hold an error or
  // both hold a release, so each may be read without asking the other.
  check(release.has_value() == tree.has_value(), "the streaming reader accepts what the tree accepts");
  if (!release) {
    check(release.error().text() == tree.error().text(), "the streaming reader fails as the tree does");
    expect_printable(release.error().text());
    return;
  }
  check(*release == *tree, "the streaming reader reads what the tree holds");
  // A release that reads but does not validate is no fault; only its message is checked, and it
  // still goes through the round trip below.
  auto valid = release->validate("linux", "stable");
  if (!valid) expect_printable(valid.error().text());
  // Releases are compared, not texts, since the input may differ from the written form in spacing
  // alone.
  auto again = Release::read(release->write());
  check(again.has_value(), "what was written reads back");
  check(*again == *release, "the release read back is the same");
}

}  // namespace vk::fuzz
