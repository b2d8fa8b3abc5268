// The release server connection: signed release documents and byte ranges of download objects.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/signature.h"
#include "base/stream.h"
#include "lib/backoff.h"
#include "lib/release.h"
#include "lib/settings.h"

namespace vk {

// The release server's client settings: 6 s to connect, 120 s per request unless a request
// sets its own; a signed document, an object and the launcher's archive have no whole-request
// limit and fail after 30 s without a byte. Redirects are never followed, TLS uses the system's
// root certificates.
inline constexpr http::Options kReleaseClient{std::chrono::seconds(6), std::chrono::seconds(120),
                                              std::chrono::seconds(30)};

class Feed {
 public:
  // Feed::new of the release format: `base` must be https, or http to this machine (127.0.0.1 or
  // [::1]); `key` is the Ed25519 public key as 64 hexadecimal digits. Trailing "/" of the base are
  // dropped. `mirrors` are more bases of the same release, under the same rule, asked after
  // `base` in order; `retries` says how long refusals (503, 429) are waited out.
  static Result<Feed> create(std::string_view base, std::string_view key,
                             const http::Options& limits = kReleaseClient,
                             const std::vector<std::string>& mirrors = {}, const Retries& retries = {});

  Feed(Feed&&) noexcept;
  Feed& operator=(Feed&&) noexcept;
  ~Feed();

  const std::string& base() const { return base_; }
  // The HTTPS client shared by every request of this feed.
  const http::Client& client() const { return *client_; }
  // The release server's public key: every signature of this server is checked against it.
  const ed25519::PublicKey& key() const { return key_; }

  // From now on latest() judges documents by the trust kept in `folder` (the launcher's folder):
  // it first follows the server's keys.signed from the stored key set, takes documents signed by
  // any key of that set and refuses one below its key's floor (raise_floor() raises it).
  // Without it only the key of create() counts and nothing is kept.
  void keep_trust(std::filesystem::path folder);
  // Once `release`, the last one latest() returned, is installed: the floor of the key that
  // signed it rises to its version.
  Result<void> raise_floor(const Release& release) const;
  // The keys a signature of this server may be made with: the key set of the trust after
  // following keys.signed, or the key of create() alone.
  Result<std::vector<ed25519::PublicKey>> trusted_keys() const;

  // The signed release document of `channel` and `platform`, signature-checked and validated:
  // from the first server in line that gives a valid one whose "expires" has not passed. When none does, the error of the
  // first server asked.
  Result<Release> latest(std::string_view platform, std::string_view channel) const;
  // A reader of bytes [start, end) of `object` (offsets inside the object). A whole object is
  // asked for without a range. The reader never yields more than end - start bytes. `stop`, when
  // given, ends the request as the client's own stop does. A server that answers a range with the
  // whole object is read past the start and asked for whole objects from then on; one that
  // refuses (503, 429) is asked again after a wait; on a connection error, a 5xx or a stall, also
  // in the middle of the body, the rest comes from the next server in line. Thread-safe.
  Result<std::unique_ptr<Reader>> fetch(const Chunk& object, std::uint64_t start, std::uint64_t end,
                                        const Stop* stop = nullptr) const;

  // Any file of the servers in line is named as a file of the publication folder
  // ("keys.signed", "objects/<hash>"), or, starting with "/", as a path at the root of each
  // server's host ("/download/launcher.signed").

  // Asks the servers in line for `name` in turn (with the headers and limits of `request`) until
  // `take` accepts an answer below 300, reading its body. Any failure, of the request or of
  // `take`, passes on to the next server, which goes last from then on; when none gives one, the
  // error of the first server asked.
  Result<void> first_taken(std::string_view name, const http::Request& request,
                           const std::function<Result<void>(http::Response& answer)>& take) const;
  // A reader of the file `name`, yielding at most `limit` bytes of it, each request with the
  // headers and limits of `request`: as fetch() does for an object, a connection error, a 5xx,
  // a 404, a stall or a cut has the rest come from the next server in line, from the byte where
  // it stopped. The file's size is that of the first answer that tells it.
  Result<std::unique_ptr<Reader>> fetch_file(std::string_view name, std::uint64_t limit,
                                             const http::Request& request) const;

  // Whether the server first in line answers ranges with whole objects: ranges of one object are
  // then best asked for together.
  bool whole_objects() const;
  // Reads and drops `count` bytes of a reader of fetch(), counted in wasted(); a body that ends
  // first fails with "Сервер не поддерживает докачку".
  Result<void> discard(Reader& reader, std::uint64_t count) const;
  // Bytes received and dropped so far: the parts of whole objects that were not asked for.
  std::uint64_t wasted() const;

  struct Servers;  // the servers in line, shared by the requests

 private:
  Feed(std::string base, std::unique_ptr<http::Client> client, ed25519::PublicKey key,
       std::unique_ptr<Servers> servers);

  std::string base_;
  std::unique_ptr<http::Client> client_;
  ed25519::PublicKey key_;
  std::unique_ptr<Servers> servers_;
  std::optional<std::filesystem::path> trust_;
  std::unique_ptr<ed25519::PublicKey> signer_;  // of the document latest() returned last

  // The key set of the trust, after following the servers' keys.signed.
  Result<struct KeySet> current_keys(const class Trust& trust, const http::Request& request) const;
};

// An HTTPS client with the release server's settings (or `limits`).
Result<std::unique_ptr<http::Client>> client(const http::Options& limits = kReleaseClient);

// A signed release document (signature and JSON) is read to at most this many bytes, from the
// release server and from disk alike: room for a game of about 400,000 chunks (some 100 GB).
inline constexpr std::size_t kMaxSignedDocument = 64 * 1024 * 1024;

// The release server's public key from 64 hexadecimal digits: the decoder's message, "Ошибка
// ключа" for another length, or the verifier's message for bytes that are no usable key.
Result<ed25519::PublicKey> release_key(std::string_view hex_digits);

// A downloaded signed document (signature and JSON) checked as the launcher checks it: "Ошибка
// загрузки" past kMaxSignedDocument, "Пустой выпуск", "Неверная подпись обновления", the JSON
// reader's message, then validation.
Result<Release> open_signed(const ed25519::PublicKey& key, std::string_view body, std::string_view platform,
                            std::string_view channel);
// The same with any of `keys`; `signer` is set to the key whose signature holds.
Result<Release> open_signed(const std::vector<ed25519::PublicKey>& keys, std::string_view body,
                            std::string_view platform, std::string_view channel, ed25519::PublicKey& signer);

// The feed of the built-in (or given) settings; nullopt when no release server is configured.
Result<std::optional<Feed>> feed(const Settings& settings = built_in());

}  // namespace vk
