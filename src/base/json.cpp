#include "base/json.h"

#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <vector>

namespace vk::json {
namespace {

using Members = Value::object_t::Container;

// The keys of one object so far: small objects are searched through, larger ones by open
// addressing, so that each key costs one hash and a few comparisons. The keys are kept one
// after another in one string, each behind its length as a varint, and the table holds 32-bit
// positions at most half full: a key costs its bytes and about 10 more, so that a document of
// millions of keys stays within a few times its size. read() takes no text of 4 GiB or more,
// and a key takes more bytes in the text than here, so the positions fit.
class KeySet {
 public:
  // Adds `key`; false when the object has it already.
  bool insert(std::string_view key) {
    std::size_t slot = 0;
    if (count_ < kIndexFrom) {
      for (std::size_t at = 0; at < text_.size();) {
        if (next(at) == key) return false;
      }
    } else {
      if (2 * (count_ + 1) > slots_.size()) rebuild();
      const std::size_t mask = slots_.size() - 1;
      for (slot = std::hash<std::string_view>{}(key) & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
        std::size_t at = slots_[slot] - 1;
        if (next(at) == key) return false;
      }
    }
    last_ = text_.size();
    if (!slots_.empty()) slots_[slot] = static_cast<std::uint32_t>(last_ + 1);
    for (std::size_t n = key.size(); ; n >>= 7) {
      text_.push_back(static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
      if (n <= 0x7F) break;
    }
    text_.append(key);
    ++count_;
    return true;
  }
  // The key added last.
  std::string_view last() const {
    std::size_t at = last_;
    return count_ == 0 ? std::string_view() : next(at);
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  // The key kept at `at`; moves `at` past it.
  std::string_view next(std::size_t& at) const {
    std::size_t size = 0;
    for (int shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(text_[at++]);
      size |= static_cast<std::size_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) break;
    }
    std::string_view key = std::string_view(text_).substr(at, size);
    at += size;
    return key;
  }
  void rebuild() {
    std::size_t size = 64;
    while (size < 4 * (count_ + 1)) size *= 2;
    slots_.clear();
    slots_.shrink_to_fit();
    slots_.resize(size, 0);
    for (std::size_t at = 0; at < text_.size();) {
      const std::size_t start = at;
      std::size_t slot = std::hash<std::string_view>{}(next(at)) & (size - 1);
      while (slots_[slot] != 0) slot = (slot + 1) & (size - 1);
      slots_[slot] = static_cast<std::uint32_t>(start + 1);
    }
  }

  std::string text_;
  std::size_t count_ = 0;
  std::size_t last_ = 0;               // where the key added last is kept
  std::vector<std::uint32_t> slots_;  // a key's position + 1; 0 is free
};

// Passes the events of a document on to `inner` while refusing a key that its object already
// has and nesting deeper than kMaxDepth; keeps the message of the refusal or of a syntax error.
class Strict : public Events {
 public:
  explicit Strict(Events& inner) : inner_(inner) { frames_.reserve(kMaxDepth); }

  bool null() override { return value() && inner_.null(); }
  bool boolean(bool v) override { return value() && inner_.boolean(v); }
  bool number_integer(number_integer_t v) override { return value() && inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return value() && inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) override { return value() && inner_.number_float(v, s); }
  bool string(string_t& v) override { return value() && inner_.string(v); }
  bool binary(binary_t& v) override { return value() && inner_.binary(v); }

  bool start_object(std::size_t n) override { return open(false) && inner_.start_object(n); }
  bool start_array(std::size_t n) override { return open(true) && inner_.start_array(n); }
  bool end_object() override { return close() && inner_.end_object(); }
  bool end_array() override { return close() && inner_.end_array(); }

  bool key(string_t& k) override {
    if (!frames_.back().keys.insert(k)) {
      error_ = fmt::format("duplicate key \"{}\" in the object at {}", printable(k), path(frames_.size() - 1));
      return false;
    }
    return inner_.key(k);
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    if (auto bracket = what.find("] "); what.starts_with("[json.exception") && bracket != what.npos) {
      what.remove_prefix(bracket + 2);
    }
    // The message quotes the bytes last read, which may be anything.
    error_ = printable(what);
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  struct Frame {
    bool array = false;
    std::size_t count = 0;  // elements of an array so far
    KeySet keys;            // of an object
  };

  // A value was read where the innermost frame is.
  bool value() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().count;
    return true;
  }
  bool open(bool array) {
    if (frames_.size() == kMaxDepth) {
      error_ = fmt::format("more than {} nested arrays and objects at {}", kMaxDepth, path(frames_.size()));
      return false;
    }
    frames_.emplace_back().array = array;
    return true;
  }
  bool close() {
    frames_.pop_back();
    return value();
  }
  // Where the value inside the first `depth` frames stands, as a path like "files[2].chunks[0]".
  std::string path(std::size_t depth) const {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) {
      const Frame& frame = frames_[i];
      if (frame.array) {
        out += fmt::format("[{}]", frame.count);
      } else {
        if (!out.empty()) out += '.';
        out += printable(frame.keys.last());
      }
    }
    return out.empty() ? "the top level" : out;
  }

  Events& inner_;
  std::vector<Frame> frames_;
  std::optional<std::string> error_;
};

}  // namespace

void discard(Value& value) {
  std::array<Value*, kMaxDepth + 1> stack;
  std::size_t depth = 0;
  stack[depth++] = &value;
  while (depth > 0) {
    Value& top = *stack[depth - 1];
    Value* last = nullptr;
    if (top.is_array() && !top.empty()) last = &top.get_ref<Value::array_t&>().back();
    if (top.is_object() && !top.empty()) last = &static_cast<Members&>(top.get_ref<Value::object_t&>()).back().second;
    if (last == nullptr) {
      --depth;
    } else if ((last->is_array() || last->is_object()) && !last->empty()) {
      if (depth == stack.size()) return;
      stack[depth++] = last;
    } else if (top.is_array()) {
      top.get_ref<Value::array_t&>().pop_back();
    } else {
      static_cast<Members&>(top.get_ref<Value::object_t&>()).pop_back();
    }
  }
}

namespace {

// Builds the document bottom-up: an array or object is filled in its own frame and moved into
// its parent once it is complete, so no parsed value is ever copied.
class Builder : public Events {
 public:
  explicit Builder(Value& root) : root_(root) { frames_.reserve(kMaxDepth); }
  ~Builder() override {
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) discard(frame->value);
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  bool null() override { return add(Value(nullptr)); }
  bool boolean(bool v) override { return add(Value(v)); }
  bool number_integer(number_integer_t v) override { return add(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(Value(v)); }
  bool string(string_t& v) override { return add(Value(std::move(v))); }
  bool binary(binary_t& v) override { return add(Value::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Value::object()); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    frames_.back().key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    Value value;     // the array or object being filled
    std::string key;  // of the member whose value comes next (objects)
  };

  bool open(Value container) {
    frames_.push_back({std::move(container), {}});
    return true;
  }
  bool close() {
    Value done = std::move(frames_.back().value);
    frames_.pop_back();
    return add(std::move(done));
  }
  bool add(Value&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& frame = frames_.back();
    try {
      if (frame.value.is_array()) {
        frame.value.get_ref<Value::array_t&>().push_back(std::move(v));
      } else {
        append(frame.value.get_ref<Value::object_t&>(), frame.key, v);
      }
    } catch (const std::bad_alloc&) {
      // `v` was not taken, and destroying a filled value allocates a stack of its own, which
      // would end the process now: empty it first.
      discard(v);
      throw;
    }
    return true;
  }
  // The members' vector would copy each value when it grows (its key is const, so an element
  // cannot be moved): grow it here, copying only the keys. `value` is taken only once there
  // is room for it.
  static void append(Members& members, std::string& key, Value& value) {
    if (members.size() == members.capacity()) {
      Members grown;
      grown.reserve(std::max<std::size_t>(1, 2 * members.capacity()));
      try {
        for (auto& [k, v] : members) grown.emplace_back(k, std::move(v));
      } catch (const std::bad_alloc&) {
        // A key's copy failed: the values moved so far are emptied like `value` in add().
        for (auto& [k, v] : grown) discard(v);
        throw;
      }
      members.swap(grown);
    }
    members.emplace_back(std::move(key), std::move(value));
  }

  Value& root_;
  std::vector<Frame> frames_;
};

std::string type_name(const Value& v) {
  if (v.is_number_unsigned()) return "an unsigned integer";
  if (v.is_number_integer()) return "a negative integer";
  if (v.is_number_float()) return "a fractional number";
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  if (v.is_null()) return "null";
  return std::string("a ") + v.type_name();
}

}  // namespace

Result<void> read(std::string_view text, Events& events) {
  // The library's reader skips a byte order mark and takes a NUL byte for the end of the text.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("JSON: a byte order mark before the document");
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return fail("JSON: a document of 4 GiB or more");
  try {
    Strict strict(events);
    bool ok = Value::sax_parse(text, &strict, nlohmann::detail::input_format_t::json, true, false);
    if (!ok) return fail(fmt::format("JSON: {}", strict.error().value_or("parse error")));
    // A NUL inside a string is refused by the reader, so this one follows the document.
    if (auto nul = text.find('\0'); nul != text.npos) {
      return fail(fmt::format("JSON: a NUL byte at byte {} after the document", nul + 1));
    }
    return {};
  } catch (const std::bad_alloc&) {
    return fail("JSON: out of memory");
  }
}

Result<Value> parse(std::string_view text) {
  try {
    Value root;
    Builder builder(root);
    VK_TRY(read(text, builder));
    return root;
  } catch (const std::bad_alloc&) {
    return fail("JSON: out of memory");
  }
}

std::string write(const Value& value) {
  // Arrays and objects are walked with a stack of our own: a value built from outside input
  // may be nested far deeper than the thread's stack allows for recursion.
  auto scalar = [](const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); };
  struct Open {
    Value::const_iterator at, end;
    bool object;
    bool first = true;
  };
  std::string out;
  std::vector<Open> stack;
  auto put = [&](const Value& v) {
    if ((v.is_array() || v.is_object()) && !v.empty()) {
      out += v.is_array() ? '[' : '{';
      stack.push_back({v.cbegin(), v.cend(), v.is_object()});
    } else {
      out += scalar(v);
    }
  };
  put(value);
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.at == top.end) {
      out += top.object ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!top.first) out += ',';
    top.first = false;
    if (top.object) {
      out += scalar(Value(top.at.key()));
      out += ':';
    }
    const Value& item = *top.at;
    ++top.at;
    put(item);  // may grow the stack: `top` is not used after this
  }
  return out;
}

std::string quote(std::string_view text) {
  if (!is_utf8(text)) return write(Value(std::string(text)));
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += fmt::format("\\u{:04x}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

Result<Object> Object::of(const Value& value) {
  if (!value.is_object()) {
    return fail(fmt::format("JSON: the document: expected an object, found {}", type_name(value)));
  }
  return Object(value, nullptr, {}, 0);
}

const Value* Object::find(std::string_view key) const {
  auto it = value_->find(key);
  return it == value_->end() ? nullptr : &*it;
}

Result<std::reference_wrapper<const Value>> Object::member(std::string_view key) const {
  if (const Value* v = find(key)) return std::cref(*v);
  std::string where = parent_ ? path() : "the document";
  return fail(fmt::format("JSON: missing field \"{}\" in {}", key, where));
}

Error Object::type_error(std::string_view key, std::string_view expected) const {
  return Error(fmt::format("JSON: {}: expected {}, found {}", path_of(key), expected, type_name(*find(key))));
}

Result<std::string> Object::string(std::string_view key) const {
  VK_TRY_ASSIGN(auto v, member(key));
  if (!v.get().is_string()) return std::unexpected(type_error(key, "a string"));
  return v.get().get_ref<const std::string&>();
}

Result<std::uint64_t> Object::u64(std::string_view key) const {
  VK_TRY_ASSIGN(auto v, member(key));
  if (!v.get().is_number_unsigned()) {
    return std::unexpected(type_error(key, "an unsigned 64-bit integer"));
  }
  return v.get().get<std::uint64_t>();
}

Result<std::uint32_t> Object::u32(std::string_view key) const {
  VK_TRY_ASSIGN(auto v, member(key));
  if (!v.get().is_number_unsigned()) {
    return std::unexpected(type_error(key, "an unsigned 32-bit integer"));
  }
  auto value = v.get().get<std::uint64_t>();
  if (value > UINT32_MAX) {
    return fail(fmt::format("JSON: {}: {} is too large for an unsigned 32-bit integer", path_of(key), value));
  }
  return static_cast<std::uint32_t>(value);
}

Result<std::reference_wrapper<const Value>> Object::array(std::string_view key) const {
  VK_TRY_ASSIGN(auto v, member(key));
  if (!v.get().is_array()) return std::unexpected(type_error(key, "an array"));
  return v;
}

Result<Object> Object::element(std::string_view key, std::size_t index) const {
  const Value& item = (*find(key))[index];
  Object child(item, this, key, index);
  if (!item.is_object()) {
    return fail(fmt::format("JSON: {}: expected an object, found {}", child.path(), type_name(item)));
  }
  return child;
}

std::string Object::path() const {
  if (!parent_) return {};
  return fmt::format("{}[{}]", parent_->path_of(key_), index_);
}

std::string Object::path_of(std::string_view key) const {
  std::string base = path();
  return base.empty() ? std::string(key) : fmt::format("{}.{}", base, key);
}

}  // namespace vk::json
