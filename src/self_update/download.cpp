#include "self_update/download.h"

#include <algorithm>

#include "base/http.h"

namespace vk::self_update {

Result<std::string> read_capped(Reader& reader, std::size_t cap, std::size_t expected) {
  const std::size_t limit = cap + 1;
  // One byte beyond the expected size, so that reading up to the end needs no reallocation.
  std::string body(std::min(limit, std::max<std::size_t>(expected + 1, 64 * 1024)), '\0');
  std::size_t size = 0;
  for (;;) {
    if (size == body.size()) {
      if (size == limit) break;
      body.resize(std::min(limit, body.size() * 2));
    }
    VK_TRY_ASSIGN(auto n,
                  reader.read(std::span(reinterpret_cast<std::uint8_t*>(body.data()) + size, body.size() - size)));
    if (n == 0) break;
    size += n;
  }
  if (size > cap) return fail("Слишком большой файл обновления");
  body.resize(size);
  return body;
}

Result<std::string> download_launcher_file(const Feed& feed, std::string_view name, std::size_t cap,
                                           std::optional<std::chrono::seconds> limit) {
  VK_TRY_ASSIGN(auto base, http::Url::parse(feed.base()));
  // An absolute path: it replaces the base's whole path and query.
  VK_TRY_ASSIGN(auto url, base.resolve("/download/" + std::string(name)));
  http::Request request;
  request.url = std::move(url);
  request.timeout = limit;
  request.stall_only = !limit;
  request.limit = cap + 1;
  // The launcher's files keep their names from one release to the next: a cache on the way
  // must ask the server again rather than hand back an older one.
  request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  VK_TRY_ASSIGN(auto response, feed.client().send(request));
  return read_capped(*response, cap);
}

}  // namespace vk::self_update
