#include "base/json.h"

#include "base/text.h"

#include <fmt/format.h>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

namespace vk::json {
namespace {

// Builds the document like the library's own DOM parser, but refuses a key that its object
// already has. Objects with many keys get a hash set so that a hostile document stays linear.
class StrictBuilder : public nlohmann::json_sax<Value> {
 public:
  explicit StrictBuilder(Value& root) : root_(root) {}

  bool null() override { return add(nullptr); }
  bool boolean(bool v) override { return add(v); }
  bool number_integer(number_integer_t v) override { return add(v); }
  bool number_unsigned(number_unsigned_t v) override { return add(v); }
  bool number_float(number_float_t v, const string_t&) override { return add(v); }
  bool string(string_t& v) override { return add(std::move(v)); }
  bool binary(binary_t& v) override { return add(Value::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    Value* object = add_container(Value::object());
    frames_.push_back({object, nullptr});
    return true;
  }
  bool key(string_t& k) override {
    Frame& frame = frames_.back();
    std::size_t size = frame.container->size();
    if (size >= kSetFrom && !frame.keys) {
      frame.keys = std::make_unique<std::unordered_set<std::string>>();
      for (auto& item : frame.container->items()) frame.keys->insert(item.key());
    }
    bool repeated = frame.keys ? !frame.keys->insert(k).second : frame.container->contains(k);
    if (repeated) {
      error_ = fmt::format("duplicate key \"{}\" in the object at {}", k, path());
      return false;
    }
    pending_ = &(*frame.container)[std::move(k)];
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Value* array = add_container(Value::array());
    frames_.push_back({array, nullptr});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    if (auto bracket = what.find("] "); what.starts_with("[json.exception") && bracket != what.npos) {
      what.remove_prefix(bracket + 2);
    }
    error_ = std::string(what);
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  static constexpr std::size_t kSetFrom = 16;
  struct Frame {
    Value* container;
    std::unique_ptr<std::unordered_set<std::string>> keys;
  };

  Value* add_container(Value v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    return place(std::move(v));
  }
  template <class T>
  bool add(T&& v) {
    if (frames_.empty()) {
      root_ = std::forward<T>(v);
    } else {
      place(Value(std::forward<T>(v)));
    }
    return true;
  }
  Value* place(Value v) {
    Value* parent = frames_.back().container;
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    *pending_ = std::move(v);
    return pending_;
  }
  // Where the builder stands, as a path like "files[2].chunks[0]".
  std::string path() const {
    std::string out;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      const Value& c = *frames_[i].container;
      if (c.is_array()) {
        out += fmt::format("[{}]", c.size() - 1);
      } else {
        out += (out.empty() ? "" : ".") + std::prev(c.end()).key();
      }
    }
    return out.empty() ? "the top level" : out;
  }

  Value& root_;
  std::vector<Frame> frames_;
  Value* pending_ = nullptr;
  std::optional<std::string> error_;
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

Result<Value> parse(std::string_view text) {
  Value root;
  StrictBuilder builder(root);
  bool ok = Value::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true, false);
  if (!ok) return fail(fmt::format("JSON: {}", builder.error().value_or("parse error")));
  return root;
}

std::string write(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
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
  auto v = member(key);
  if (!v) return std::unexpected(v.error());
  if (!v->get().is_string()) return std::unexpected(type_error(key, "a string"));
  return v->get().get_ref<const std::string&>();
}

Result<std::uint64_t> Object::u64(std::string_view key) const {
  auto v = member(key);
  if (!v) return std::unexpected(v.error());
  if (!v->get().is_number_unsigned()) {
    return std::unexpected(type_error(key, "an unsigned 64-bit integer"));
  }
  return v->get().get<std::uint64_t>();
}

Result<std::uint32_t> Object::u32(std::string_view key) const {
  auto v = member(key);
  if (!v) return std::unexpected(v.error());
  if (!v->get().is_number_unsigned()) {
    return std::unexpected(type_error(key, "an unsigned 32-bit integer"));
  }
  auto value = v->get().get<std::uint64_t>();
  if (value > UINT32_MAX) {
    return fail(fmt::format("JSON: {}: {} is too large for an unsigned 32-bit integer", path_of(key), value));
  }
  return static_cast<std::uint32_t>(value);
}

Result<std::reference_wrapper<const Value>> Object::array(std::string_view key) const {
  auto v = member(key);
  if (!v) return std::unexpected(v.error());
  if (!v->get().is_array()) return std::unexpected(type_error(key, "an array"));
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
