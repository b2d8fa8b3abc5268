#include "lib/feed.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include "base/hex.h"
#include "base/http.h"
#include "lib/freshness.h"
#include "lib/trust.h"

namespace vk {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<std::unique_ptr<http::Client>> client(const http::Options& limits) { return http::Client::create(limits); }

Result<ed25519::PublicKey> release_key(std::string_view hex_digits) {
  VK_TRY_ASSIGN(auto bytes, hex::decode(hex_digits));
  if (bytes.size() != 32) return fail("Ошибка ключа");
  return ed25519::public_key(bytes);
}

Result<Release> open_signed(const ed25519::PublicKey& key, std::string_view body, std::string_view platform,
                            std::string_view channel) {
  ed25519::PublicKey signer;
  return open_signed(std::vector<ed25519::PublicKey>{key}, body, platform, channel, signer);
}

Result<Release> open_signed(const std::vector<ed25519::PublicKey>& keys, std::string_view body,
                            std::string_view platform, std::string_view channel, ed25519::PublicKey& signer) {
  // A signed document is the 64-byte signature over the rest, followed by that rest: the
  // document is checked as the bytes it is, before any of it is parsed.
  if (body.size() > kMaxSignedDocument) {
    return fail("Ошибка загрузки",
                Error(fmt::format("the signed release document is larger than {} bytes", kMaxSignedDocument)));
  }
  if (body.size() <= 64) return fail("Пустой выпуск");
  auto signature = bytes_of(body).first<64>();
  std::string_view document = body.substr(64);
  std::optional<Error> refused;
  for (const auto& key : keys) {
    auto checked = ed25519::verify(key, signature, document);
    if (checked) {
      signer = key;
      refused.reset();
      break;
    }
    if (!refused) refused = checked.error();
  }
  if (refused) return fail("Неверная подпись обновления", *refused);
  VK_TRY_ASSIGN(auto release, Release::read(document));
  VK_TRY(release.validate(platform, channel));
  return release;
}

struct Feed::Servers {
  // One server of the line: its base, the requests it allows in flight, and whether it has
  // answered a range with the whole object.
  struct One {
    std::string base;
    Gate gate;
    std::atomic<bool> whole{false};

    // The URL of file `name` of this server (see Feed::first_taken).
    Result<std::string> url(std::string_view name) const {
      if (!name.starts_with('/')) return base + "/" + std::string(name);
      VK_TRY_ASSIGN(auto parsed, http::Url::parse(base));
      return parsed.resolve(name);
    }
  };
  std::vector<std::unique_ptr<One>> list;
  Retries retries;
  const Stop* stop = nullptr;  // the client's own
  mutable std::atomic<std::uint64_t> wasted{0};

  // The servers by their place in line.
  std::vector<std::size_t> in_line() const {
    std::lock_guard lock(mutex);
    return line;
  }
  // `which` failed: it goes last.
  void failed(std::size_t which) const {
    std::lock_guard lock(mutex);
    auto at = std::find(line.begin(), line.end(), which);
    if (at != line.end()) std::rotate(at, at + 1, line.end());
  }

  mutable std::mutex mutex;
  mutable std::vector<std::size_t> line;
};

namespace {

constexpr const char* kNoResume = "Сервер не поддерживает докачку";

// A place in a server's gate, given back when dropped.
class Held {
 public:
  Held() : gate_(nullptr) {}
  explicit Held(Gate* gate) : gate_(gate) {}
  Held(Held&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
  Held& operator=(Held&& other) noexcept {
    if (this != &other) {
      release();
      gate_ = std::exchange(other.gate_, nullptr);
    }
    return *this;
  }
  ~Held() { release(); }
  void release() {
    if (gate_ != nullptr) std::exchange(gate_, nullptr)->leave();
  }

 private:
  Gate* gate_;
};

struct Answer {
  Held held;  // declared before the response: the place is given back once the response is gone
  std::unique_ptr<http::Response> response;

  void reset() {
    response.reset();
    held.release();
  }
};

bool paused(const Error& error) { return error.kind() == Error::Kind::paused; }

// Sends `request` to server `which` for its file `name` and waits out its refusals. Fails
// with the client's error or status error; `move_on` says whether the next server should be
// asked instead (a connection error, a stall, a 5xx, refusals past the retries, and a 404 where
// `missing_moves_on`: an object is the same wherever it is found, and a mirror may lag behind).
Result<Answer> ask(const Feed::Servers& servers, std::size_t which, const http::Client& client,
                   std::string_view name, http::Request request, const Stops& stops, bool& move_on,
                   bool missing_moves_on = false) {
  Feed::Servers::One& server = *servers.list[which];
  move_on = false;
  VK_TRY_ASSIGN(request.url, server.url(name));
  request.fail_on_status = false;
  for (int refusal = 1;; ++refusal) {
    VK_TRY(server.gate.enter(stops));
    Answer answer{Held(&server.gate), nullptr};
    auto response = client.send(request);
    if (!response) {
      move_on = !paused(response.error());
      return std::unexpected(response.error());
    }
    answer.response = std::move(*response);
    const int status = answer.response->status();
    if (status == 503 || status == 429) {
      server.gate.refused();
      if (refusal > servers.retries.attempts) {
        move_on = true;
        return std::unexpected(http::status_error(status));
      }
      auto wait = servers.retries.wait(refusal, answer.response->header("Retry-After"));
      answer.reset();
      VK_TRY(wait_unless_stopped(wait, stops));
      continue;
    }
    server.gate.answered();
    if (status >= 300) {
      move_on = status >= 500 || (status == 404 && missing_moves_on);
      return std::unexpected(http::status_error(status));
    }
    return answer;
  }
}

std::optional<std::uint64_t> content_length(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return out;
}

Result<void> drop(Reader& reader, std::uint64_t count, std::atomic<std::uint64_t>& wasted) {
  std::array<std::uint8_t, 64 * 1024> scratch;
  while (count > 0) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, scratch.size()));
    VK_TRY_ASSIGN(auto n, reader.read(std::span(scratch).first(piece)));
    if (n == 0) return fail(kNoResume);
    count -= n;
    wasted += n;
  }
  return {};
}

// The bytes [start, end) of one file from the servers in line: a server that fails on the way
// hands the rest to the next one not yet asked. `size` is the file's whole size when known (an
// object's); otherwise the first answer that tells it sets it, and the end comes down to it.
class Fetched final : public Reader {
 public:
  Fetched(const Feed::Servers& servers, const http::Client& client, std::string name,
          std::optional<std::uint64_t> size, std::uint64_t start, std::uint64_t end, http::Request request,
          Stops stops)
      : servers_(servers), client_(client), name_(std::move(name)), size_(size), position_(start), end_(end),
        request_(std::move(request)), stops_(stops), asked_(servers.list.size(), false) {}

  // Asks the next server in line not yet asked for the rest.
  Result<void> open() {
    for (std::size_t which : servers_.in_line()) {
      if (asked_[which]) continue;
      asked_[which] = true;
      bool move_on = false;
      auto connected = connect(which, move_on);
      if (connected) return {};
      if (!move_on) return connected;
      servers_.failed(which);
      if (!first_) first_ = connected.error();
    }
    return std::unexpected(first_.value_or(Error("no release server left")));
  }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    for (;;) {
      if (position_ == end_ || out.empty()) return 0;
      if (cancelled_.load()) return fail("cancelled");
      // No server was left after the last failure.
      if (!body_.response) return std::unexpected(first_.value_or(Error("no release server left")));
      out = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), end_ - position_)));
      auto n = body_.response->read(out);
      if (n && *n > 0) {
        position_ += *n;
        return *n;
      }
      if (n) {
        // A whole answer shorter than the object cannot give what was asked for.
        if (whole_answer_ && size_) return fail(kNoResume);
        return 0;
      }
      if (paused(n.error()) || cancelled_.load()) return std::unexpected(n.error());
      // Cut off or stalled: the rest from the next server.
      {
        std::lock_guard lock(mutex_);
        body_.reset();
      }
      servers_.failed(current_);
      if (!first_) first_ = n.error();
      VK_TRY(open());
    }
  }

  void cancel() override {
    cancelled_ = true;
    std::lock_guard lock(mutex_);
    if (body_.response) body_.response->cancel();
  }

 private:
  Result<void> connect(std::size_t which, bool& move_on) {
    Feed::Servers::One& server = *servers_.list[which];
    const bool whole = position_ == 0 && (!size_ || end_ == *size_);
    // Without the file's size, a range could not be checked: the rest comes from a whole answer.
    const bool ranged = !whole && size_ && !server.whole.load();
    http::Request request = request_;
    // A range may come back as the whole object, read up to the range's end; read() never
    // yields more than the range.
    request.limit = end_;
    request.stop = stops_[1];
    if (ranged) request.headers.emplace_back("Range", fmt::format("bytes={}-{}", position_, end_ - 1));
    VK_TRY_ASSIGN(auto answer,
                  ask(servers_, which, client_, name_, std::move(request), stops_, move_on, /*missing_moves_on=*/true));
    const http::Response& r = *answer.response;
    const auto length = content_length(r.header("Content-Length"));
    // A range counts only with exactly the Content-Range asked for: taking another answer for it
    // would put other bytes in place of the ones asked for.
    if (ranged && r.status() == 206) {
      auto range = r.header("Content-Range");
      if (!range || *range != fmt::format("bytes {}-{}/{}", position_, end_ - 1, *size_)) return fail(kNoResume);
    } else if (r.status() != 200) {
      if (whole) return fail("Ошибка загрузки", Error(fmt::format("HTTP status {}", r.status())));
      return fail(kNoResume);
    } else if (!whole) {
      // The whole object, for a range or from a server that gave no ranges before: its start is
      // read past. One that says it is of another size is no copy of this object.
      if (r.header("Content-Length") && size_ && length != *size_) return fail(kNoResume);
      if (length && !size_) sized(*length);
      if (ranged) server.whole = true;
      if (auto skipped = drop(*answer.response, position_, servers_.wasted); !skipped) {
        move_on = !paused(skipped.error()) && skipped.error().message() != kNoResume;
        return skipped;
      }
    }
    if (whole && length && !size_) sized(*length);
    whole_answer_ = !whole && r.status() == 200;
    current_ = which;
    std::lock_guard lock(mutex_);
    body_ = std::move(answer);
    return {};
  }

  // The file is `size` bytes long: there is no more to read past it.
  void sized(std::uint64_t size) {
    size_ = size;
    end_ = std::min(end_, size);
  }

  const Feed::Servers& servers_;
  const http::Client& client_;
  const std::string name_;
  std::optional<std::uint64_t> size_;
  std::uint64_t position_;
  std::uint64_t end_;
  const http::Request request_;
  const Stops stops_;
  std::vector<bool> asked_;
  std::optional<Error> first_;
  std::size_t current_ = 0;
  bool whole_answer_ = false;
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;  // body_ against cancel()
  Answer body_;
};

bool local(const std::string& host) { return host == "127.0.0.1" || host == "[::1]"; }

// A base URL as the feed keeps it, or "Требуется HTTPS".
Result<std::string> base_of(std::string_view base) {
  VK_TRY_ASSIGN(auto url, http::Url::parse(base));
  // Plain HTTP only to this machine, for the local release servers of the demo and the tests.
  if (!(url.scheme() == "https" || (url.scheme() == "http" && local(url.host())))) {
    return fail("Требуется HTTPS");
  }
  // Every URL is built as base + "/" + name, so a configured trailing slash must not double it.
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

}  // namespace

Feed::Feed(std::string base, std::unique_ptr<http::Client> client, ed25519::PublicKey key,
           std::unique_ptr<Servers> servers)
    : base_(std::move(base)), client_(std::move(client)), key_(key), servers_(std::move(servers)),
      signer_(std::make_unique<ed25519::PublicKey>(key)) {}
Feed::Feed(Feed&&) noexcept = default;
Feed& Feed::operator=(Feed&&) noexcept = default;
Feed::~Feed() = default;

Result<Feed> Feed::create(std::string_view base, std::string_view key, const http::Options& limits,
                          const std::vector<std::string>& mirrors, const Retries& retries) {
  auto servers = std::make_unique<Servers>();
  servers->retries = retries;
  servers->stop = limits.stop;
  for (std::size_t i = 0; i <= mirrors.size(); ++i) {
    VK_TRY_ASSIGN(auto kept, base_of(i == 0 ? base : std::string_view(mirrors[i - 1])));
    servers->list.push_back(std::make_unique<Servers::One>());
    servers->list.back()->base = std::move(kept);
    servers->line.push_back(servers->list.size() - 1);
  }
  VK_TRY_ASSIGN(auto public_key, release_key(key));
  VK_TRY_ASSIGN(auto http_client, vk::client(limits));
  std::string first = servers->list.front()->base;
  return Feed(std::move(first), std::move(http_client), public_key, std::move(servers));
}

void Feed::keep_trust(std::filesystem::path folder) { trust_ = std::move(folder); }

Result<std::vector<ed25519::PublicKey>> Feed::trusted_keys() const {
  if (!trust_) return std::vector<ed25519::PublicKey>{key_};
  http::Request request;
  request.stall_only = true;
  request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  VK_TRY_ASSIGN(auto set, current_keys(Trust(*trust_, key_), request));
  return std::move(set.keys);
}

Result<void> Feed::raise_floor(const Release& release) const {
  if (!trust_) return {};
  return Trust(*trust_, key_).raise_floor(release.platform, release.channel, *signer_, release.version);
}

Result<KeySet> Feed::current_keys(const Trust& trust, const http::Request& request) const {
  VK_TRY_ASSIGN(auto held, trust.keys());
  // The first server in line with a chain that holds gives it; none (a 404 everywhere) leaves
  // the stored set, and so does one whose chain is refused: the old set is kept.
  for (std::size_t which : servers_->in_line()) {
    bool move_on = false;
    http::Request asked = request;
    asked.limit = kMaxKeyChain + 1;
    auto answer = ask(*servers_, which, *client_, "keys.signed", asked, {servers_->stop, nullptr}, move_on);
    if (!answer) {
      if (paused(answer.error())) return std::unexpected(answer.error());
      continue;
    }
    auto body = answer->response->read_all();
    if (!body) {
      if (paused(body.error())) return std::unexpected(body.error());
      continue;
    }
    auto reached = follow_keys(held, *body, document_clock());
    if (!reached) continue;
    if (reached->version > held.version) VK_TRY(trust.store(*reached));
    return reached;
  }
  return held;
}

Result<Release> Feed::latest(std::string_view platform, std::string_view channel) const {
  if (channel != "stable" && channel != "beta") return fail("Неизвестный канал");
  if (platform != "windows" && platform != "linux" && platform != "mac") return fail("Неизвестная платформа");
  http::Request request;
  // The document of a large game is megabytes: on a slow link it takes what it takes, and only
  // a stall ends it. Reading stops one byte past the limit, so a hostile server cannot make the
  // launcher hold an endless body, and a body that is too long is refused as such rather than
  // for its signature.
  request.stall_only = true;
  request.limit = kMaxSignedDocument + 1;
  // A cache between here and the server must ask the server again: an old document would hide
  // a release just published.
  request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  std::optional<Trust> trust;
  std::vector<ed25519::PublicKey> keys{key_};
  if (trust_) {
    trust.emplace(*trust_, key_);
    VK_TRY_ASSIGN(auto set, current_keys(*trust, request));
    keys = std::move(set.keys);
  }
  // Any failure passes the document over to the next server, a wrongly signed one too: a
  // mirror may be out of date or broken, and only a valid document counts.
  Release release;
  auto take = [&](http::Response& answer) -> Result<void> {
    VK_TRY_ASSIGN(auto body, answer.read_all());
    ed25519::PublicKey signer{};
    VK_TRY_ASSIGN(auto opened, open_signed(keys, body, platform, channel, signer));
    // A server that keeps handing out an old document must not keep players on it unawares.
    VK_TRY(check_fresh(opened.expires, document_clock()));
    if (trust) VK_TRY(trust->check_floor(platform, channel, signer, opened.version));
    *signer_ = signer;
    release = std::move(opened);
    return {};
  };
  VK_TRY(first_taken(fmt::format("{}-{}.signed", channel, platform), request, take));
  return release;
}

Result<void> Feed::first_taken(std::string_view name, const http::Request& request,
                               const std::function<Result<void>(http::Response& answer)>& take) const {
  std::optional<Error> first;
  for (std::size_t which : servers_->in_line()) {
    bool move_on = false;
    auto taken = [&]() -> Result<void> {
      VK_TRY_ASSIGN(auto answer, ask(*servers_, which, *client_, name, request, {servers_->stop, nullptr}, move_on));
      return take(*answer.response);
    }();
    if (taken || paused(taken.error())) return taken;
    servers_->failed(which);
    if (!first) first = taken.error();
  }
  return std::unexpected(*first);
}

Result<std::unique_ptr<Reader>> Feed::fetch(const Chunk& object, std::uint64_t start, std::uint64_t end,
                                            const Stop* stop) const {
  if (start >= end || end > object.size) {
    return fail(fmt::format("invalid byte range {}..{} of an object of {} bytes", start, end, object.size));
  }
  http::Request request;
  // A large object on a slow link may take far longer than any fixed limit.
  request.stall_only = true;
  auto fetched = std::make_unique<Fetched>(*servers_, *client_, "objects/" + object.hash.str(),
                                           std::optional<std::uint64_t>(object.size), start, end, std::move(request),
                                           Stops{servers_->stop, stop});
  VK_TRY(fetched->open());
  return std::unique_ptr<Reader>(std::move(fetched));
}

Result<std::unique_ptr<Reader>> Feed::fetch_file(std::string_view name, std::uint64_t limit,
                                                 const http::Request& request) const {
  auto fetched = std::make_unique<Fetched>(*servers_, *client_, std::string(name), std::nullopt, 0, limit, request,
                                           Stops{servers_->stop, nullptr});
  VK_TRY(fetched->open());
  return std::unique_ptr<Reader>(std::move(fetched));
}

bool Feed::whole_objects() const { return servers_->list[servers_->in_line().front()]->whole.load(); }

Result<void> Feed::discard(Reader& reader, std::uint64_t count) const { return drop(reader, count, servers_->wasted); }

std::uint64_t Feed::wasted() const { return servers_->wasted.load(); }

Result<std::optional<Feed>> feed(const Settings& settings) {
  if (settings.release_url.empty()) return std::optional<Feed>();
  VK_TRY_ASSIGN(auto made, Feed::create(settings.release_url, settings.release_key, kReleaseClient,
                                        settings.release_mirrors));
  return std::optional<Feed>(std::move(made));
}

}  // namespace vk
