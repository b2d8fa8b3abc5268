#include "lib/release.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_set>

#include "base/hex.h"
#include "base/json.h"
#include "base/text.h"
#include "base/version.h"
#include "lib/freshness.h"
#include "lib/platform.h"

namespace vk {

Hash::Hash(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  bool canonical = text.size() == 64;
  for (std::size_t i = 0; canonical && i < 32; ++i) {
    int high = digit(text[2 * i]);
    int low = digit(text[2 * i + 1]);
    canonical = high >= 0 && low >= 0;
    bytes_[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (!canonical) {
    bytes_ = {};
    other_ = std::make_shared<const std::string>(text);
  }
}

std::string Hash::str() const { return other_ ? *other_ : hex::encode(bytes_); }

bool Hash::operator==(const Hash& other) const {
  if (other_ || other.other_) return other_ && other.other_ && *other_ == *other.other_;
  return bytes_ == other.bytes_;
}

namespace {

constexpr std::uint64_t kMaxChunk = 1'048'576;
constexpr std::uint64_t kMaxObject = 17'825'792;

void write_chunks(std::string& out, const std::vector<Chunk>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += "{\"size\":";
    out += std::to_string(list[i].size);
    out += ",\"hash\":";
    out += json::quote(list[i].hash.str());
    out += '}';
  }
  out += ']';
}

void write_patches(std::string& out, const std::vector<Patch>& list) {
  out += ",\"patches\":[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += "{\"from\":" + json::quote(list[i].from.str()) + ",\"size\":" + std::to_string(list[i].size) +
           ",\"hash\":" + json::quote(list[i].hash.str()) + '}';
  }
  out += ']';
}

bool valid_component(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  if (c.back() == ' ' || c.back() == '.') return false;
  return c.find_first_of(std::string_view(":\\\0", 3)) == std::string_view::npos;
}

// Whether Windows can give a file the name `c` (already a valid component): none of the
// characters it refuses, and no device name (CON, NUL, COM1…), which Windows takes for the
// device whatever extension follows it and whatever case it is written in.
bool windows_component(std::string_view c) {
  for (char ch : c) {
    if (static_cast<unsigned char>(ch) < 0x20 || std::string_view("<>\"|?*").find(ch) != std::string_view::npos) {
      return false;
    }
  }
  std::string base(c.substr(0, c.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& ch : base) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::ranges::find(kDevices, base) != std::end(kDevices)) return false;
  // COM and LPT are devices with a digit, or a superscript one, two or three.
  std::string_view port = std::string_view(base).substr(0, 3);
  std::string_view number = std::string_view(base).substr(std::min<std::size_t>(3, base.size()));
  if (port != "COM" && port != "LPT") return true;
  if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return false;
  return number != "\u00b9" && number != "\u00b2" && number != "\u00b3";
}

// `windows`: the path is also one that Windows can hold, for a release of that platform.
bool valid_path(std::string_view path, bool windows) {
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    std::string_view component = path.substr(start, slash - start);
    if (!valid_component(component) || (windows && !windows_component(component))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Hexadecimal text that decodes to exactly 32 bytes; the decoder's own error otherwise, or
// `wrong_length` when it decodes to another length.
Result<void> digest_text(std::string_view text, const char* wrong_length) {
  VK_TRY_ASSIGN(auto bytes, hex::decode(text));
  if (bytes.size() != 32) return fail(wrong_length);
  return {};
}

// Where a hash stands: files[`file`].hash, or files[`file`].`list`[`entry`].`field`.
struct Place {
  std::size_t file;
  const char* list = nullptr;  // "chunks", "objects" or "patches"
  std::size_t entry = 0;
  const char* field = "hash";
};

// Every digest is compared with the lowercase form that SHA-256 gives here, so a hash in any
// other form could never match: `message`, with the hash's place in the document as its cause.
Result<void> lowercase_digest(std::string_view text, const char* message, Place place) {
  if (text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos) return {};
  std::string where = "files[" + std::to_string(place.file) + "]";
  if (place.list) where += std::string(".") + place.list + "[" + std::to_string(place.entry) + "]";
  return fail(message, Error(where + "." + place.field + ": not 64 lowercase hexadecimal digits"));
}

// A file's patches: at most kMaxPatches, each of at least one byte, from a file other than the
// one it makes and from a different file than every other patch of the list.
Result<void> validate_patches(const Asset& asset, std::size_t index) {
  constexpr const char* kBad = "Некорректный патч";
  if (asset.patches.size() > kMaxPatches) {
    return fail(kBad, Error(fmt::format("files[{}].patches: more than {} patches", index, kMaxPatches)));
  }
  for (std::size_t k = 0; k < asset.patches.size(); ++k) {
    const Patch& patch = asset.patches[k];
    VK_TRY(lowercase_digest(patch.from.str(), kBad, {index, "patches", k, "from"}));
    VK_TRY(lowercase_digest(patch.hash.str(), kBad, {index, "patches", k}));
    std::string where = fmt::format("files[{}].patches[{}]", index, k);
    if (patch.size < 1) return fail(kBad, Error(where + ".size: 0"));
    if (patch.from == asset.hash) return fail(kBad, Error(where + ".from: the file itself"));
    for (std::size_t j = 0; j < k; ++j) {
      if (asset.patches[j].from == patch.from) return fail(kBad, Error(where + ".from: repeated"));
    }
  }
  return {};
}

// `index` is the asset's place in "files".
Result<void> validate_asset(const Asset& asset, std::size_t index) {
  std::size_t next = 0;
  for (std::size_t k = 0; k < asset.objects.size(); ++k) {
    const Chunk& object = asset.objects[k];
    if (object.size < 1 || object.size > kMaxObject) return fail("Некорректный объект");
    VK_TRY(digest_text(object.hash.str(), "Некорректный объект"));
    VK_TRY(lowercase_digest(object.hash.str(), "Некорректный объект", {index, "objects", k}));
    std::uint64_t remaining = object.size;
    while (remaining > 0) {
      if (next == asset.chunks.size()) return fail("Не хватает блоков");
      if (asset.chunks[next].size > remaining) return fail("Разрыв блока");
      remaining -= asset.chunks[next].size;
      ++next;
    }
  }
  if (next != asset.chunks.size()) return fail("Не все блоки доступны");
  VK_TRY(digest_text(asset.hash.str(), "Некорректный список блоков"));
  VK_TRY(lowercase_digest(asset.hash.str(), "Некорректный список блоков", {index}));
  std::uint64_t sum = 0;
  for (std::size_t k = 0; k < asset.chunks.size(); ++k) {
    const Chunk& chunk = asset.chunks[k];
    if (chunk.size < 1 || chunk.size > kMaxChunk || chunk.hash.str().size() != 64) {
      return fail("Некорректный список блоков");
    }
    VK_TRY(lowercase_digest(chunk.hash.str(), "Некорректный список блоков", {index, "chunks", k}));
    sum += chunk.size;
  }
  if (sum != asset.size) return fail("Некорректный список блоков");
  return validate_patches(asset, index);
}

}  // namespace

namespace {

// Reads a release document as it streams past, straight into the records: no tree of the
// document is ever built. A member of the wrong type, a missing one or a wrong element is noted
// with its place and reading goes on, since a syntax error further on comes first; of the noted
// ones, an object's error is that of its first field in the order of the fields (a missing field
// counts where it would stand), and an array's is that of its first wrong element.
class DocumentReader : public json::Events {
 public:
  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t) override { return scalar("a negative integer"); }
  bool number_unsigned(number_unsigned_t v) override;
  bool number_float(number_float_t, const string_t&) override { return scalar("a fractional number"); }
  bool string(string_t& v) override;
  bool binary(binary_t&) override { return scalar("a binary value"); }
  bool start_object(std::size_t) override;
  bool end_object() override;
  bool start_array(std::size_t) override;
  bool end_array() override;
  bool key(string_t& k) override;
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  Result<Release> result() &&;

 private:
  // Where the reader stands: inside the document, one of its files, a list of chunks or
  // objects of that file, or one entry of that list.
  enum class Level { outside, document, files, asset, list, entry };
  // What the value that comes next should be.
  enum class Want { skip, document, text, u64, u32, files, list, asset, entry };
  // One field of an object: whether it was there, and the error of its value.
  struct Field {
    bool seen = false;
    std::string error;
  };
  // "expires" alone may be left out.
  static constexpr std::array<const char*, 7> kDocumentFields = {"platform", "channel", "version", "title",
                                                                 "notes",    "files",   "expires"};
  // "patches" alone may be left out.
  static constexpr std::array<const char*, 6> kAssetFields = {"path", "hash", "chunks", "objects", "size", "patches"};
  static constexpr std::array<const char*, 2> kEntryFields = {"size", "hash"};
  static constexpr std::array<const char*, 3> kPatchFields = {"from", "size", "hash"};
  static constexpr std::size_t kPatches = 5;  // the field of "patches" in kAssetFields

  // The wanted kind of the value that comes next, the field it fills, and where it stands.
  Want wanted() const;
  Field* field();
  std::string place() const;
  std::string asset_place() const { return fmt::format("files[{}]", file_); }
  std::string entry_place() const {
    return fmt::format("{}.{}[{}]", asset_place(), kAssetFields[list_], entry_);
  }
  // Counts the element of an array that starts here.
  void count_element();
  // The value that comes next was read and is not what was wanted.
  void mismatch(std::string_view found);
  bool scalar(std::string_view found);
  // The first error among `fields`, in their order, with a missing one named in `where`.
  template <std::size_t N>
  static std::string first_error(const std::array<Field, N>& fields, const std::array<const char*, N>& names,
                                 std::string_view where, std::size_t required = N);
  static void note(Field& field, std::string error) {
    if (field.error.empty()) field.error = std::move(error);
  }

  Level level_ = Level::outside;
  int key_ = -1;          // the field of the member whose value comes next; -1: unknown key
  std::size_t skip_ = 0;  // open arrays and objects inside a value that is skipped
  std::string error_;     // of the document as a whole: its first error
  Release release_;
  std::array<Field, 7> document_;
  std::size_t files_ = 0;  // elements of "files" so far
  std::size_t file_ = 0;   // the one being read
  Asset asset_;
  std::array<Field, 6> asset_fields_;
  std::size_t list_ = 2;   // the field of the list being read: 2 chunks, 3 objects, 5 patches
  std::size_t entries_ = 0;  // entries of that list so far
  std::size_t entry_ = 0;    // the one being read
  Chunk entry_value_;
  std::array<Field, 2> entry_fields_;
  Patch patch_value_;
  std::array<Field, 3> patch_fields_;
};

DocumentReader::Want DocumentReader::wanted() const {
  switch (level_) {
    case Level::outside: return Want::document;
    case Level::document:
      if (key_ < 0) return Want::skip;
      return key_ == 5 ? Want::files : Want::text;
    case Level::files: return Want::asset;
    case Level::asset:
      if (key_ < 0) return Want::skip;
      if (key_ == 2 || key_ == 3 || key_ == static_cast<int>(kPatches)) return Want::list;
      return key_ == 4 ? Want::u64 : Want::text;
    case Level::list: return Want::entry;
    case Level::entry:
      if (key_ < 0) return Want::skip;
      if (list_ == kPatches) return key_ == 1 ? Want::u64 : Want::text;
      return key_ == 0 ? Want::u32 : Want::text;
  }
  return Want::skip;
}

DocumentReader::Field* DocumentReader::field() {
  switch (level_) {
    case Level::document: return key_ < 0 ? nullptr : &document_[key_];
    case Level::files: return &document_[5];
    case Level::asset: return key_ < 0 ? nullptr : &asset_fields_[key_];
    case Level::list: return &asset_fields_[list_];
    case Level::entry:
      if (key_ < 0) return nullptr;
      return list_ == kPatches ? &patch_fields_[key_] : &entry_fields_[key_];
    case Level::outside: return nullptr;
  }
  return nullptr;
}

std::string DocumentReader::place() const {
  switch (level_) {
    case Level::outside: return "the document";
    case Level::document: return kDocumentFields[key_];
    case Level::files: return asset_place();
    case Level::asset: return fmt::format("{}.{}", asset_place(), kAssetFields[key_]);
    case Level::list: return entry_place();
    case Level::entry:
      return fmt::format("{}.{}", entry_place(), list_ == kPatches ? kPatchFields[key_] : kEntryFields[key_]);
  }
  return {};
}

void DocumentReader::count_element() {
  if (level_ == Level::files) file_ = files_++;
  if (level_ == Level::list) entry_ = entries_++;
}

void DocumentReader::mismatch(std::string_view found) {
  Want want = wanted();
  if (want == Want::skip) return;
  const char* expected = "an object";
  if (want == Want::text) expected = "a string";
  if (want == Want::u64) expected = "an unsigned 64-bit integer";
  if (want == Want::u32) expected = "an unsigned 32-bit integer";
  if (want == Want::files || want == Want::list) expected = "an array";
  std::string error = fmt::format("JSON: {}: expected {}, found {}", place(), expected, found);
  if (Field* f = field()) {
    f->seen = true;
    note(*f, std::move(error));
  } else if (error_.empty()) {
    error_ = std::move(error);
  }
}

bool DocumentReader::scalar(std::string_view found) {
  if (skip_ > 0) return true;
  count_element();
  mismatch(found);
  return true;
}

bool DocumentReader::number_unsigned(number_unsigned_t v) {
  if (skip_ > 0) return true;
  count_element();
  Want want = wanted();
  if (want == Want::u64 && level_ == Level::asset) {
    asset_fields_[4].seen = true;
    asset_.size = v;
  } else if (want == Want::u64) {
    patch_fields_[1].seen = true;
    patch_value_.size = v;
  } else if (want == Want::u32) {
    entry_fields_[0].seen = true;
    if (v > UINT32_MAX) {
      note(entry_fields_[0], fmt::format("JSON: {}: {} is too large for an unsigned 32-bit integer", place(), v));
    }
    entry_value_.size = static_cast<std::uint32_t>(v);
  } else {
    mismatch("an unsigned integer");
  }
  return true;
}

bool DocumentReader::string(string_t& v) {
  if (skip_ > 0) return true;
  count_element();
  if (wanted() != Want::text) {
    mismatch("a string");
    return true;
  }
  // A wanted text always has its field; the optimiser cannot tell.
  if (Field* wanted_field = field()) wanted_field->seen = true;
  if (level_ == Level::document) {
    std::string* fields[] = {&release_.platform, &release_.channel, &release_.version, &release_.title,
                             &release_.notes,    nullptr,           &release_.expires};
    if (key_ == 6 && !utc_seconds(v)) {
      note(document_[6], fmt::format("JSON: expires: {} is not a UTC time like 2027-02-01T00:00:00Z", debug_quoted(v)));
    }
    *fields[key_] = std::move(v);
  } else if (level_ == Level::asset) {
    if (key_ == 0) {
      asset_.path = std::move(v);
    } else {
      asset_.hash = Hash(v);
    }
  } else if (list_ == kPatches) {
    (key_ == 0 ? patch_value_.from : patch_value_.hash) = Hash(v);
  } else {
    entry_value_.hash = Hash(v);
  }
  return true;
}

bool DocumentReader::key(string_t& k) {
  if (skip_ > 0) return true;
  auto find = [&](const auto& names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (k == names[i]) return static_cast<int>(i);
    }
    return -1;
  };
  if (level_ == Level::document) key_ = find(kDocumentFields);
  if (level_ == Level::asset) key_ = find(kAssetFields);
  if (level_ == Level::entry) key_ = list_ == kPatches ? find(kPatchFields) : find(kEntryFields);
  return true;
}

bool DocumentReader::start_object(std::size_t) {
  if (skip_ > 0) {
    ++skip_;
    return true;
  }
  count_element();
  Want want = wanted();
  // The rest of a list or of the files is not kept once one element of it is wrong.
  if (want == Want::document) {
    level_ = Level::document;
  } else if (want == Want::asset && document_[5].error.empty()) {
    level_ = Level::asset;
    asset_ = Asset{};
    asset_fields_ = {};
  } else if (want == Want::entry && asset_fields_[list_].error.empty()) {
    level_ = Level::entry;
    entry_value_ = Chunk{};
    entry_fields_ = {};
    patch_value_ = Patch{};
    patch_fields_ = {};
  } else {
    if (want != Want::asset && want != Want::entry) mismatch("an object");
    skip_ = 1;
    return true;
  }
  key_ = -1;
  return true;
}

bool DocumentReader::start_array(std::size_t) {
  if (skip_ > 0) {
    ++skip_;
    return true;
  }
  count_element();
  Want want = wanted();
  if (want == Want::files) {
    level_ = Level::files;
  } else if (want == Want::list) {
    list_ = static_cast<std::size_t>(key_);
    level_ = Level::list;
  } else {
    mismatch("an array");
    skip_ = 1;
    return true;
  }
  field()->seen = true;
  files_ = level_ == Level::files ? 0 : files_;
  entries_ = 0;
  return true;
}

bool DocumentReader::end_array() {
  if (skip_ > 0) {
    --skip_;
    return true;
  }
  level_ = level_ == Level::files ? Level::document : Level::asset;
  return true;
}

template <std::size_t N>
std::string DocumentReader::first_error(const std::array<Field, N>& fields, const std::array<const char*, N>& names,
                                        std::string_view where, std::size_t required) {
  for (std::size_t i = 0; i < N; ++i) {
    if (!fields[i].seen && i < required) return fmt::format("JSON: missing field \"{}\" in {}", names[i], where);
    if (!fields[i].error.empty()) return fields[i].error;
  }
  return {};
}

bool DocumentReader::end_object() {
  if (skip_ > 0) {
    --skip_;
    return true;
  }
  if (level_ == Level::entry) {
    level_ = Level::list;
    std::string error = list_ == kPatches ? first_error(patch_fields_, kPatchFields, entry_place())
                                          : first_error(entry_fields_, kEntryFields, entry_place());
    if (!error.empty()) {
      note(asset_fields_[list_], std::move(error));
    } else if (list_ == kPatches) {
      asset_.patches.push_back(std::move(patch_value_));
    } else {
      (list_ == 2 ? asset_.chunks : asset_.objects).push_back(std::move(entry_value_));
    }
  } else if (level_ == Level::asset) {
    level_ = Level::files;
    std::string error = first_error(asset_fields_, kAssetFields, asset_place(), kPatches);
    if (!error.empty()) {
      note(document_[5], std::move(error));
    } else {
      release_.files.push_back(std::move(asset_));
    }
  } else {
    level_ = Level::outside;
    error_ = first_error(document_, kDocumentFields, "the document", 6);
  }
  return true;
}

Result<Release> DocumentReader::result() && {
  if (!error_.empty()) return fail(std::move(error_));
  return std::move(release_);
}

}  // namespace

namespace {

// Takes the texts of the document's own members and stops at "files".
class HeadingReader : public json::Events {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool string(string_t& v) override {
    if (depth_ == 1 && field_) *field_ = std::move(v);
    return true;
  }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    field_ = k == "version" ? &heading_.version : k == "title" ? &heading_.title : k == "notes" ? &heading_.notes : nullptr;
    if (field_) seen_ += 1;
    if (k != "files") return true;
    stopped_ = true;
    return false;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  Result<Heading> result() && {
    if (!stopped_ || seen_ != 3) return fail("the document has no version, title and notes before its files");
    return std::move(heading_);
  }

 private:
  bool open() {
    ++depth_;
    field_ = nullptr;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  Heading heading_;
  std::string* field_ = nullptr;
  int depth_ = 0;
  int seen_ = 0;
  bool stopped_ = false;
};

}  // namespace

Result<Heading> read_heading(std::string_view head) {
  HeadingReader reader;
  (void)json::read(head, reader);
  return std::move(reader).result();
}

Result<Release> Release::read(std::string_view text) {
  DocumentReader reader;
  VK_TRY(json::read(text, reader));
  return std::move(reader).result();
}

void Release::write(const std::function<void(std::string_view)>& out) const {
  std::string piece = "{\"platform\":" + json::quote(platform) + ",\"channel\":" + json::quote(channel) +
                      ",\"version\":" + json::quote(version) + ",\"title\":" + json::quote(title) +
                      ",\"notes\":" + json::quote(notes) +
                      (expires.empty() ? std::string() : ",\"expires\":" + json::quote(expires)) + ",\"files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Asset& asset = files[i];
    if (i) piece += ',';
    piece += "{\"path\":" + json::quote(asset.path) + ",\"hash\":" + json::quote(asset.hash.str()) + ",\"chunks\":";
    write_chunks(piece, asset.chunks);
    piece += ",\"objects\":";
    write_chunks(piece, asset.objects);
    piece += ",\"size\":" + std::to_string(asset.size);
    if (!asset.patches.empty()) write_patches(piece, asset.patches);
    piece += '}';
    out(piece);
    piece.clear();
  }
  piece += "]}";
  out(piece);
}

std::string Release::write() const {
  // Measured first, so that the text is one buffer of its size, not one doubled as it grows.
  std::size_t size = 0;
  write([&](std::string_view piece) { size += piece.size(); });
  std::string text;
  text.reserve(size);
  write([&](std::string_view piece) { text += piece; });
  return text;
}

Result<void> Release::validate(std::string_view expected_platform, std::string_view expected_channel) const {
  if (platform != expected_platform || channel != expected_channel ||
      (channel != "stable" && channel != "beta")) {
    return fail("Не тот канал или платформа");
  }
  VK_TRY(number(version));

  const bool windows = platform == "windows";
  // Paths compare lower-cased, as a file system that ignores case compares them: no two may be
  // equal, and none may be a folder of another (staging the one would remove the other).
  std::vector<std::string> lowered;
  lowered.reserve(files.size());
  std::unordered_set<std::string_view> seen, folders;
  seen.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Asset& asset = files[i];
    if (!valid_path(asset.path, windows)) return fail("Недопустимый путь");
    const std::string_view path = lowered.emplace_back(unicode_lower(asset.path));
    if (folders.contains(path) || !seen.insert(path).second) return fail("Недопустимый путь");
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      const std::string_view folder = path.substr(0, slash);
      if (seen.contains(folder)) return fail("Недопустимый путь");
      folders.insert(folder);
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
