// SHA-256 in the digest form used everywhere: 64 lowercase hexadecimal digits.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vk {

// Incremental SHA-256. Not thread-safe; one object per stream.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything fed so far; the object starts over afterwards.
  std::array<std::uint8_t, 32> finish_raw();
  std::string finish();

 private:
  void* context_;
};

// SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
std::string digest(std::span<const std::uint8_t> bytes);
std::string digest(std::string_view bytes);

}  // namespace vk
