// Fetching the launcher's own files from the release host, with a size cap and a time limit.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "lib/feed.h"
#include "self_update/manifest.h"

namespace vk::self_update {

// The body of GET "/download/" + `name` from the servers in line, resolved against each one's
// base URL (so the base's own path is replaced), each request within `limit`, or without one
// until no byte came for the feed client's stall limit. A server that fails (down, a 5xx, a
// 404, a stall or the time limit, also in the middle of the body) has the rest come from the
// next one; when none is left, the first server's error: a status of 400 or above, a transport
// error or the time limit with the client's text. A body over `cap` bytes fails with "Слишком
// большой файл обновления".
Result<std::string> download_launcher_file(const Feed& feed, std::string_view name, std::size_t cap,
                                           std::optional<std::chrono::seconds> limit);

// The signed manifest "launcher.signed" (its bytes as downloaded) and its manifest, from the
// first server in line whose copy (at most kMaxSigned bytes, 12 s) verifies against `keys` for
// `platform` and has not expired; when none has one, the first server's error.
struct Offered {
  std::string signed_manifest;
  Manifest manifest;
};
Result<Offered> offered_manifest(const Feed& feed, const std::vector<ed25519::PublicKey>& keys,
                                 std::string_view platform);

// Everything `reader` yields, read through a limit of `cap` + 1 bytes: more than `cap` fails
// with "Слишком большой файл обновления"; exactly `cap` is accepted. `expected`, the size the
// caller believes the stream has, only saves reallocations.
Result<std::string> read_capped(Reader& reader, std::size_t cap, std::size_t expected = 0);

}  // namespace vk::self_update
