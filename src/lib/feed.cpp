#include "lib/feed.h"

#include <fmt/format.h>

#include "base/hex.h"
#include "base/http.h"

namespace vk {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<std::unique_ptr<http::Client>> client(const http::Options& limits) { return http::Client::create(limits); }

Result<ed25519::PublicKey> release_key(std::string_view hex_digits) {
  auto bytes = hex::decode(hex_digits);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != 32) return fail("Ошибка ключа");
  return ed25519::public_key(*bytes);
}

Result<Release> open_signed(const ed25519::PublicKey& key, std::string_view body, std::string_view platform,
                            std::string_view channel) {
  // A signed document is the 64-byte signature over the rest, followed by that rest: the
  // document is checked as the bytes it is, before any of it is parsed.
  if (body.size() > kMaxSignedDocument) {
    return fail("Ошибка загрузки",
                Error(fmt::format("the signed release document is larger than {} bytes", kMaxSignedDocument)));
  }
  if (body.size() <= 64) return fail("Пустой выпуск");
  auto signature = bytes_of(body).first<64>();
  std::string_view document = body.substr(64);
  if (auto checked = ed25519::verify(key, signature, document); !checked) {
    return fail("Неверная подпись обновления", checked.error());
  }
  auto release = Release::read(document);
  if (!release) return std::unexpected(release.error());
  VK_TRY(release->validate(platform, channel));
  return release;
}

Feed::Feed(std::string base, std::unique_ptr<http::Client> client, ed25519::PublicKey key)
    : base_(std::move(base)), client_(std::move(client)), key_(key) {}
Feed::Feed(Feed&&) noexcept = default;
Feed& Feed::operator=(Feed&&) noexcept = default;
Feed::~Feed() = default;

Result<Feed> Feed::create(std::string_view base, std::string_view key, const http::Options& limits) {
  auto url = http::Url::parse(base);
  if (!url) return std::unexpected(url.error());
  // Plain HTTP only to this machine, for the local release servers of the demo and the tests.
  if (!(url->scheme() == "https" || (url->scheme() == "http" && url->host() == "127.0.0.1"))) {
    return fail("Требуется HTTPS");
  }
  auto public_key = release_key(key);
  if (!public_key) return std::unexpected(public_key.error());
  auto http_client = vk::client(limits);
  if (!http_client) return std::unexpected(http_client.error());
  // Every URL is built as base + "/" + name, so a configured trailing slash must not double it.
  while (base.ends_with('/')) base.remove_suffix(1);
  return Feed(std::string(base), std::move(*http_client), *public_key);
}

Result<Release> Feed::latest(std::string_view platform, std::string_view channel) const {
  if (channel != "stable" && channel != "beta") return fail("Неизвестный канал");
  if (platform != "windows" && platform != "linux" && platform != "mac") return fail("Неизвестная платформа");
  http::Request request;
  request.url = fmt::format("{}/{}-{}.signed", base_, channel, platform);
  // The document of a large game is megabytes: on a slow link it takes what it takes, and only
  // a stall ends it. Reading stops one byte past the limit, so a hostile server cannot make the
  // launcher hold an endless body, and a body that is too long is refused as such rather than
  // for its signature.
  request.stall_only = true;
  request.limit = kMaxSignedDocument + 1;
  // A cache between here and the server must ask the server again: an old document would hide
  // a release just published.
  request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  auto response = client_->send(request);
  if (!response) return std::unexpected(response.error());
  auto body = (*response)->read_all();
  if (!body) return std::unexpected(body.error());
  return open_signed(key_, *body, platform, channel);
}

Result<std::unique_ptr<Reader>> Feed::fetch(const Chunk& object, std::uint64_t start, std::uint64_t end,
                                            const Stop* stop) const {
  if (start >= end || end > object.size) {
    return fail(fmt::format("invalid byte range {}..{} of an object of {} bytes", start, end, object.size));
  }
  bool whole = start == 0 && end == object.size;
  http::Request request;
  request.url = base_ + "/objects/" + object.hash.str();
  request.limit = end - start;
  // A large object on a slow link may take far longer than any fixed limit.
  request.stall_only = true;
  request.stop = stop;
  if (!whole) request.headers.emplace_back("Range", fmt::format("bytes={}-{}", start, end - 1));
  auto response = client_->send(request);
  if (!response) return std::unexpected(response.error());
  const http::Response& r = **response;
  // A server that ignores Range answers 200 with the whole object; taking that for the range
  // would read the object's first bytes in place of the ones asked for, so a range counts only
  // with exactly the Content-Range asked for.
  if (whole) {
    if (r.status() != 200) return fail("Ошибка загрузки", Error(fmt::format("HTTP status {}", r.status())));
  } else {
    auto range = r.header("Content-Range");
    if (r.status() != 206 || !range || *range != fmt::format("bytes {}-{}/{}", start, end - 1, object.size)) {
      return fail("Сервер не поддерживает докачку");
    }
  }
  return std::unique_ptr<Reader>(std::move(*response));
}

Result<std::optional<Feed>> feed(const Settings& settings) {
  if (settings.release_url.empty()) return std::optional<Feed>();
  auto made = Feed::create(settings.release_url, settings.release_key);
  if (!made) return std::unexpected(made.error());
  return std::optional<Feed>(std::move(*made));
}

}  // namespace vk
