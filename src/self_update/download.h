// Fetching the launcher's own files from the release host, with a size cap and a time limit.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"
#include "lib/feed.h"

namespace vk::self_update {

// The body of GET "/download/" + `name`, resolved against the feed's base URL (so the base's
// own path is replaced), within `limit` for the whole request, or without one until no byte
// came for the feed client's stall limit. A status of 400 or above, a transport error or the
// time limit fails with the client's text; a body over `cap` bytes fails with "Слишком большой
// файл обновления".
Result<std::string> download_launcher_file(const Feed& feed, std::string_view name, std::size_t cap,
                                           std::optional<std::chrono::seconds> limit);

// Everything `reader` yields, read through a limit of `cap` + 1 bytes: more than `cap` fails
// with "Слишком большой файл обновления"; exactly `cap` is accepted. `expected`, the size the
// caller believes the stream has, only saves reallocations.
Result<std::string> read_capped(Reader& reader, std::size_t cap, std::size_t expected = 0);

}  // namespace vk::self_update
