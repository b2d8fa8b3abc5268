// Errors are values: a message and the chain of its causes, outermost first.
#pragma once
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace vk {

class Error {
 public:
  explicit Error(std::string message) { parts_.push_back(std::move(message)); }
  // An error whose cause is `cause`: text() is "message: cause's text".
  Error(std::string message, Error cause) : parts_(std::move(cause.parts_)) {
    parts_.insert(parts_.begin(), std::move(message));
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
};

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
