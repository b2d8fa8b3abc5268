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

// Arrays and objects nested deeper than this are refused by parse().
inline constexpr std::size_t kMaxDepth = 64;

// Parses one JSON document. A syntax error, a key given twice in one object, nesting deeper
// than kMaxDepth, a byte order mark, or anything but whitespace after the document (a NUL byte
// too) fails with a message that names the position; running out of memory fails too. Bytes of
// the text quoted in a message are escaped unless they are printable UTF-8.
Result<Value> parse(std::string_view text);

// What a streaming reader is told, in document order (the library's SAX interface). Its
// parse_error is never called: the error is read()'s.
using Events = nlohmann::json_sax<Value>;

// Reads one document under the rules of parse(), with the same messages, handing each piece
// to `events` as it is read; nothing is built. A call of `events` that returns false ends the
// reading with "JSON: parse error".
Result<void> read(std::string_view text, Events& events);

// Empties `value` from its innermost arrays and objects outwards without allocating.
// The library's destructor needs a heap stack as long as the widest array, which may not be
// there after running out of memory; a document as wide as its text takes a stack as large
// again. Nesting deeper than kMaxDepth is left to the destructor.
void discard(Value& value);

// Compact JSON without whitespace, keys in insertion order, for a value nested to any depth.
// Never throws: invalid UTF-8 in a string is replaced.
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
