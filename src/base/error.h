// Errors are values: a message and the chain of its causes, outermost first.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace vk {

class Error {
 public:
  // The few failures that a caller treats differently from the rest; everything else is `other`.
  // A whole word, so that Error has no tail padding: g++ 12's std::expected may keep its
  // has-value flag there, where constructing an Error would overwrite it.
  enum class Kind : std::uint64_t {
    other,
    missing,  // the file or folder does not exist
    paused,   // the user paused the work; it may go on later
  };

  explicit Error(std::string message, Kind kind = Kind::other) : kind_(kind) {
    parts_.push_back(std::move(message));
  }
  // An error whose cause is `cause`: text() is "message: cause's text". It keeps the cause's kind.
  Error(std::string message, Error cause) : named_(std::move(cause.named_)), kind_(cause.kind_) {
    parts_.reserve(cause.parts_.size() + 1);
    parts_.push_back(std::move(message));
    for (std::string& part : cause.parts_) parts_.push_back(std::move(part));
  }

  Kind kind() const { return kind_; }
  // Everything the failure is about when it is about several things (the damaged files of a
  // check, the first of them the one its message names); empty otherwise.
  const std::vector<std::string>& named() const { return named_; }
  Error& name_all(std::vector<std::string> named) {
    named_ = std::move(named);
    return *this;
  }
  // The outermost message alone.
  const std::string& message() const { return parts_.front(); }
  // The outermost message followed by each cause, joined by ": ".
  std::string text() const {
    std::string out = parts_.front();
    for (std::size_t i = 1; i < parts_.size(); ++i) out += ": " + parts_[i];
    return out;
  }

 private:
  std::vector<std::string> parts_;
  std::vector<std::string> named_;
  Kind kind_;
};

static_assert(sizeof(Error) == 2 * sizeof(std::vector<std::string>) + sizeof(Error::Kind),
              "Error has no padding");

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected(Error(std::move(message), std::move(cause)));
}

}  // namespace vk

// Returns the error of `expr` (a Result) from the enclosing function.
#define VK_TRY(expr)                                          \
  do {                                                        \
    if (auto vk_try_result_ = (expr); !vk_try_result_) {      \
      return std::unexpected(std::move(vk_try_result_).error()); \
    }                                                         \
  } while (false)

// Declares or assigns `lhs` from the value of `expr` (a Result, evaluated once), or returns its
// error from the enclosing function: VK_TRY_ASSIGN(auto file, os::File::open(path));
// It is several statements: after an `if`, inside braces.
#define VK_TRY_ASSIGN(lhs, ...) VK_TRY_ASSIGN_(VK_TRY_JOIN_(vk_try_value_, __LINE__), lhs, __VA_ARGS__)
#define VK_TRY_ASSIGN_(held, lhs, ...)                   \
  auto held = (__VA_ARGS__);                             \
  if (!held) return std::unexpected(std::move(held).error()); \
  lhs = std::move(*held)
#define VK_TRY_JOIN_(a, b) VK_TRY_JOIN2_(a, b)
#define VK_TRY_JOIN2_(a, b) a##b
