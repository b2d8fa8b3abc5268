#include "self_update/download.h"

#include <algorithm>

#include "base/http.h"
#include "lib/freshness.h"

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

namespace {

http::Request launcher_request(std::optional<std::chrono::seconds> limit) {
  http::Request request;
  request.timeout = limit;
  request.stall_only = !limit;
  // The launcher's files keep their names from one release to the next: a cache on the way
  // must ask the server again rather than hand back an older one.
  request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  return request;
}

// An absolute path: it replaces the base's whole path and query.
std::string launcher_path(std::string_view name) { return "/download/" + std::string(name); }

}  // namespace

Result<std::string> download_launcher_file(const Feed& feed, std::string_view name, std::size_t cap,
                                           std::optional<std::chrono::seconds> limit) {
  VK_TRY_ASSIGN(auto reader, feed.fetch_file(launcher_path(name), cap + 1, launcher_request(limit)));
  return read_capped(*reader, cap);
}

Result<Offered> offered_manifest(const Feed& feed, const std::vector<ed25519::PublicKey>& keys,
                                 std::string_view platform) {
  http::Request request = launcher_request(std::chrono::seconds(12));
  request.limit = kMaxSigned + 1;
  Offered offered;
  auto take = [&](http::Response& answer) -> Result<void> {
    VK_TRY_ASSIGN(offered.signed_manifest, read_capped(answer, kMaxSigned));
    VK_TRY_ASSIGN(offered.manifest, verified(keys, offered.signed_manifest, platform));
    // A stored update stays good offline; only what is offered now must still be in date.
    return check_fresh(offered.manifest.expires, document_clock());
  };
  VK_TRY(feed.first_taken(launcher_path("launcher.signed"), request, take));
  return offered;
}

}  // namespace vk::self_update
