// The release server connection: signed release documents, byte ranges of download objects,
// and the check of installed files against a release.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/signature.h"
#include "base/stream.h"
#include "lib/release.h"
#include "lib/settings.h"

namespace vk {

namespace http {
class Client;
}

class Feed {
 public:
  // Feed::new of the release format: `base` must be https, or http to 127.0.0.1; `key` is the
  // Ed25519 public key as 64 hexadecimal digits. Trailing "/" of the base are dropped.
  static Result<Feed> create(std::string_view base, std::string_view key);

  Feed(Feed&&) noexcept;
  Feed& operator=(Feed&&) noexcept;
  ~Feed();

  const std::string& base() const { return base_; }

  // The signed release document of `channel` and `platform`, signature-checked and validated.
  Result<Release> latest(std::string_view platform, std::string_view channel) const;
  // A reader of bytes [start, end) of `object` (offsets inside the object). A whole object is
  // asked for without a range. The reader never yields more than end - start bytes.
  Result<std::unique_ptr<Reader>> fetch(const Chunk& object, std::uint64_t start, std::uint64_t end) const;

 private:
  Feed(std::string base, std::unique_ptr<http::Client> client, ed25519::PublicKey key);

  std::string base_;
  std::unique_ptr<http::Client> client_;
  ed25519::PublicKey key_;
};

// The feed of the built-in (or given) settings; nullopt when no release server is configured.
Result<std::optional<Feed>> feed(const Settings& settings = built_in());

// Success when every asset of `release` exists under `folder` with its size and SHA-256;
// otherwise "Нет файла <path>" or "Повреждён файл <path>".
Result<void> verify(const std::filesystem::path& folder, const Release& release);

}  // namespace vk
