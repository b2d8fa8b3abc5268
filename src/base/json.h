// Strict JSON reading (no repeated keys, nothing after the document) and compact writing.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vk::json {

using Value = nlohmann::ordered_json;

// Parses one JSON document. A syntax error, a key given twice in one object, or anything but
// whitespace after the document fails with a message that names the position.
Result<Value> parse(std::string_view text);

// Compact JSON without whitespace, keys in insertion order. Never throws: invalid UTF-8 in a
// string is replaced.
std::string write(const Value& value);

// `text` as a JSON string literal, quotes included.
std::string quote(std::string_view text);

// Typed reading of one object of a parsed document. Every failure names the field and its
// place in the document ("files[3].chunks[0].size"). An Object refers to its parent, which must
// outlive it.
class Object {
 public:
  // The top-level value; fails unless it is an object.
  static Result<Object> of(const Value& value);

  // The member, or nullptr when it is missing.
  const Value* find(std::string_view key) const;
  Result<std::reference_wrapper<const Value>> member(std::string_view key) const;
  Result<std::string> string(std::string_view key) const;
  Result<std::uint64_t> u64(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  // The member as an array.
  Result<std::reference_wrapper<const Value>> array(std::string_view key) const;
  // Element `index` of the array member `key` (checked by array() before) as an object.
  Result<Object> element(std::string_view key, std::size_t index) const;

  // Where this object stands in the document.
  std::string path() const;

 private:
  Object(const Value& value, const Object* parent, std::string_view key, std::size_t index)
      : value_(&value), parent_(parent), key_(key), index_(index) {}
  std::string path_of(std::string_view key) const;
  Error type_error(std::string_view key, std::string_view expected) const;

  const Value* value_;
  const Object* parent_;
  std::string_view key_;
  std::size_t index_;
};

}  // namespace vk::json
