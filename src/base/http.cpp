#include "base/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>

#include "base/rate_limit.h"

namespace vk::http {
namespace {

RateLimit& budget() {
  static RateLimit limit;
  return limit;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLU* url_handle(void* p) { return static_cast<CURLU*>(p); }

std::optional<std::string> url_part(CURLU* handle, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, 0) != CURLUE_OK) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string with_query(const std::string& url, const Pairs& query) {
  if (query.empty()) return url;
  std::string base = url.substr(0, url.find('#'));
  return base + (base.find('?') == std::string::npos ? "?" : "&") + form_encode(query);
}

// An idle multi handle with its easy handle: the multi handle owns the connection cache, so
// both are kept together to reuse connections.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

void destroy(Handles h) {
  if (h.easy != nullptr) curl_easy_cleanup(h.easy);
  if (h.multi != nullptr) curl_multi_cleanup(h.multi);
}

}  // namespace

class Pool {
 public:
  ~Pool() {
    for (auto& h : idle_) destroy(h);
  }

  Result<Handles> take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Handles h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    Handles h{curl_multi_init(), curl_easy_init()};
    if (h.multi == nullptr || h.easy == nullptr) {
      destroy(h);
      return fail("could not create an HTTP transfer");
    }
    return h;
  }

  void give_back(Handles h) {
    curl_easy_reset(h.easy);
    std::lock_guard lock(mutex_);
    // As many as an install has requests in flight, so that each keeps its connection.
    if (idle_.size() >= 32) {
      destroy(h);
      return;
    }
    idle_.push_back(h);
  }

 private:
  std::mutex mutex_;
  std::vector<Handles> idle_;
};

// One request in flight. curl's multi interface is driven from read(): the write callback copies
// into the caller's buffer and pauses the transfer once that buffer is full, so no thread and
// no body buffer are needed.
class Transfer {
 public:
  Transfer(std::shared_ptr<Pool> pool, Handles handles, std::uint64_t limit, std::array<const Stop*, 2> stops)
      : pool_(std::move(pool)), h_(handles), remaining_(limit), stops_(stops) {
    error_[0] = '\0';
  }

  ~Transfer() {
    // A body read to its last byte may still owe curl a step to see the end; seeing it keeps
    // the connection for the next request. Nothing waits here.
    for (int i = 0; i < 2 && added_ && !done_ && !paused_ && spill_at_ == spill_.size(); ++i) {
      int running = 0;
      if (curl_multi_perform(h_.multi, &running) != CURLM_OK) break;
      collect();
    }
    if (added_) curl_multi_remove_handle(h_.multi, h_.easy);
    if (request_headers_ != nullptr) curl_slist_free_all(request_headers_);
    // An unfinished transfer leaves its connection in an unknown state: drop it.
    if (done_ && result_ == CURLE_OK) {
      pool_->give_back(h_);
    } else {
      destroy(h_);
    }
  }

  Result<void> start(const Request& request, const Options& options) {
    CURL* e = h_.easy;
    url_ = with_query(request.url, request.query);
    auto timeout = request.timeout.value_or(options.timeout);
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // curl's speed check does the stall limit: below one byte a second for that long.
    long stall = request.stall_only ? std::max(1L, static_cast<long>(options.stall_limit.count())) : 0L;
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, request.stall_only ? 0L : static_cast<long>(timeout.count()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, stall > 0 ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, stall);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
    if (request.json_body) {
      add_header("Content-Type: application/json");
      add_header("Expect:");  // no 100-continue round trip
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.json_body->c_str());
    }
    if (request_headers_ != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, request_headers_);

    if (CURLMcode mc = curl_multi_add_handle(h_.multi, e); mc != CURLM_OK) {
      return fail(curl_multi_strerror(mc));
    }
    added_ = true;
    while (!headers_done_ && !done_) {
      if (const Stop* stop = stopped()) return std::unexpected(stop->error());
      VK_TRY(step(true));
    }
    if (done_ && result_ != CURLE_OK) return std::unexpected(transport_error());
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<int>(code);
    if (request.fail_on_status && status_ >= 400) return fail(fmt::format("HTTP status {}", status_));
    if (request.fail_on_status && status_ >= 300) {
      return fail(fmt::format("HTTP status {}: a redirect, not followed", status_));
    }
    // Without Accept-Encoding the body must come as it is; an encoded one is bytes we cannot use.
    if (auto encoding = header("Content-Encoding"); encoding && lower(*encoding) != "identity") {
      return fail(fmt::format("HTTP content encoding {}, not asked for", *encoding));
    }
    return {};
  }

  int status() const { return status_; }

  // The first value of the header `name` (any case).
  std::optional<std::string> header(std::string_view name) const {
    std::string wanted = lower(name);
    for (const auto& [key, value] : headers_) {
      if (lower(key) == wanted) return value;
    }
    return std::nullopt;
  }

  // The one call another thread may make: the flag is seen by the read loop, and the wake-up
  // ends a wait in curl_multi_poll at once (or the next one, when none is under way).
  void cancel() {
    cancelled_ = true;
    curl_multi_wakeup(h_.multi);
  }

  // Bytes of the body still allowed by the request's limit.
  std::uint64_t remaining() const { return remaining_; }

  Result<std::size_t> read(std::span<std::uint8_t> out) {
    if (remaining_ == 0 || out.empty()) return 0;
    if (out.size() > remaining_) out = out.first(static_cast<std::size_t>(remaining_));
    // Small reads under a limit, so that the bytes arrive evenly and a change is felt at once.
    out = out.first(std::min(out.size(), budget().quantum()));
    std::size_t n = 0;
    if (spill_at_ < spill_.size()) {
      n = std::min(out.size(), spill_.size() - spill_at_);
      std::memcpy(out.data(), spill_.data() + spill_at_, n);
      spill_at_ += n;
    } else {
      if (done_ && result_ != CURLE_OK) return std::unexpected(transport_error());
      if (done_) return 0;
      target_ = out.data();
      room_ = out.size();
      filled_ = 0;
      Result<void> stepped;
      if (paused_) {
        paused_ = false;
        // Unpausing may deliver the data curl held back straight into the target.
        if (CURLcode c = curl_easy_pause(h_.easy, CURLPAUSE_CONT); c != CURLE_OK) {
          target_ = nullptr;
          room_ = 0;
          return fail(curl_easy_strerror(c));
        }
      }
      while (filled_ == 0 && !done_ && stepped) {
        if (cancelled_) {
          stepped = fail("cancelled");
          break;
        }
        if (const Stop* stop = stopped()) {
          stepped = std::unexpected(stop->error());
          break;
        }
        stepped = step(false);
      }
      n = filled_;
      target_ = nullptr;
      room_ = 0;
      if (!stepped) return std::unexpected(stepped.error());
      if (n == 0) {
        if (result_ != CURLE_OK) return std::unexpected(transport_error());
        return 0;
      }
    }
    remaining_ -= n;
    if (!budget().take(n, [this] { return cancelled_ || stopped() != nullptr; })) {
      if (const Stop* stop = stopped()) return std::unexpected(stop->error());
      return fail("cancelled");
    }
    return n;
  }

 private:
  void add_header(const std::string& line) {
    request_headers_ = curl_slist_append(request_headers_, line.c_str());
  }

  const Stop* stopped() const {
    for (const Stop* stop : stops_) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) return stop;
    }
    return nullptr;
  }

  Error transport_error() const {
    return Error(error_[0] != '\0' ? std::string(error_) : std::string(curl_easy_strerror(result_)));
  }

  // Lets curl do whatever it can now; when that brought nothing, waits for the socket or the
  // stop (curl shortens the wait to its own timers, so time limits still fire).
  Result<void> step(bool for_headers) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(h_.multi, &running); mc != CURLM_OK) {
      return fail(curl_multi_strerror(mc));
    }
    collect();
    bool progress = done_ || (for_headers ? headers_done_ : filled_ > 0);
    if (progress) return {};
    std::array<curl_waitfd, 2> fds{};
    unsigned watched = 0;
    int wait = 1000;
    for (const Stop* stop : stops_) {
      if (stop == nullptr) continue;
      if (stop->fd() < 0) {
        // Without a descriptor to wait on, the stop is seen at the next wake-up.
        wait = 100;
        continue;
      }
      fds[watched].fd = static_cast<curl_socket_t>(stop->fd());
      fds[watched++].events = CURL_WAIT_POLLIN;
    }
    if (CURLMcode mc = curl_multi_poll(h_.multi, fds.data(), watched, wait, nullptr); mc != CURLM_OK) {
      return fail(curl_multi_strerror(mc));
    }
    return {};
  }

  // Notes the end of the transfer when curl reports it.
  void collect() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(h_.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h_.easy) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t n = size * count;
    t->headers_done_ = true;
    if (n == 0) return 0;
    if (t->room_ == 0) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    std::size_t k = std::min(n, t->room_);
    std::memcpy(t->target_ + t->filled_, data, k);
    t->filled_ += k;
    t->room_ -= k;
    if (k < n) {
      t->spill_.assign(data + k, data + n);
      t->spill_at_ = 0;
    }
    return n;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new response begins (after a 1xx one): only the final response's headers count.
      t->headers_.clear();
      t->block_status_ = 0;
      auto space = line.find(' ');
      if (space != std::string_view::npos) {
        for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          t->block_status_ = t->block_status_ * 10 + (line[i] - '0');
        }
      }
    } else if (trim(line).empty()) {
      if (t->block_status_ >= 200 || t->block_status_ == 0) t->headers_done_ = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->headers_.emplace_back(std::string(trim(line.substr(0, colon))),
                               std::string(trim(line.substr(colon + 1))));
    }
    return n;
  }

  std::shared_ptr<Pool> pool_;
  Handles h_;
  std::uint64_t remaining_;
  std::array<const Stop*, 2> stops_;
  std::string url_;
  curl_slist* request_headers_ = nullptr;
  char error_[CURL_ERROR_SIZE];
  bool added_ = false;

  bool headers_done_ = false;
  int block_status_ = 0;
  int status_ = 0;
  Pairs headers_;

  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::atomic<bool> cancelled_{false};
  bool paused_ = false;

  std::uint8_t* target_ = nullptr;
  std::size_t room_ = 0;
  std::size_t filled_ = 0;
  std::vector<std::uint8_t> spill_;  // what the last callback brought beyond the target
  std::size_t spill_at_ = 0;
};

void set_download_limit(std::uint64_t bytes_per_second) { budget().set(bytes_per_second); }
std::uint64_t download_limit() { return budget().rate(); }

// --- Url ---

Url::Url(void* handle) : handle_(handle) {}

Url::Url(Url&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      scheme_(std::move(other.scheme_)),
      host_(std::move(other.host_)) {}

Url& Url::operator=(Url&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) curl_url_cleanup(url_handle(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
    scheme_ = std::move(other.scheme_);
    host_ = std::move(other.host_);
  }
  return *this;
}

Url::~Url() {
  if (handle_ != nullptr) curl_url_cleanup(url_handle(handle_));
}

Result<Url> Url::parse(std::string_view text) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return fail("out of memory");
  Url url(handle);
  std::string copy(text);
  if (copy.find('\0') != std::string::npos) return fail(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  if (CURLUcode rc = curl_url_set(handle, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  url.scheme_ = lower(url_part(handle, CURLUPART_SCHEME).value_or(""));
  url.host_ = lower(url_part(handle, CURLUPART_HOST).value_or(""));
  return url;
}

std::string Url::text() const { return url_part(url_handle(handle_), CURLUPART_URL).value_or(""); }

Result<std::string> Url::resolve(std::string_view reference) const {
  CURLU* copy = curl_url_dup(url_handle(handle_));
  if (copy == nullptr) return fail("out of memory");
  Url owner(copy);
  std::string ref(reference);
  if (CURLUcode rc = curl_url_set(copy, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  return owner.text();
}

std::string form_encode(const Pairs& pairs) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  auto encode = [&out](std::string_view text) {
    for (unsigned char c : text) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
          c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
      }
    }
  };
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    encode(name);
    out += '=';
    encode(value);
  }
  return out;
}

// --- Response ---

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::~Response() = default;

int Response::status() const { return transfer_->status(); }

std::optional<std::string> Response::header(std::string_view name) const { return transfer_->header(name); }

Result<std::size_t> Response::read(std::span<std::uint8_t> out) { return transfer_->read(out); }

void Response::cancel() { transfer_->cancel(); }

Result<std::string> Response::read_all() {
  // A body of a stated length goes into one buffer of that size (within the request's limit),
  // not into one doubled as it grows, which would take up to three times the body at its peak.
  std::uint64_t stated = 0;
  if (auto length = header("Content-Length")) {
    std::from_chars(length->data(), length->data() + length->size(), stated);
  }
  std::string body(static_cast<std::size_t>(std::min(stated, transfer_->remaining())) + 64 * 1024, '\0');
  std::size_t size = 0;
  for (;;) {
    if (body.size() - size < 64 * 1024) body.resize(std::max<std::size_t>(body.size() * 2, 256 * 1024));
    auto n = read(std::span(reinterpret_cast<std::uint8_t*>(body.data()) + size, body.size() - size));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    size += *n;
  }
  body.resize(size);
  return body;
}

// --- Client ---

Client::Client(Options options, std::shared_ptr<Pool> pool) : options_(options), pool_(std::move(pool)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::create(Options options) {
  global_init();
  return std::unique_ptr<Client>(new Client(options, std::make_shared<Pool>()));
}

Result<std::unique_ptr<Response>> Client::send(const Request& request) const {
  auto handles = pool_->take();
  if (!handles) return std::unexpected(handles.error());
  auto transfer = std::make_unique<Transfer>(pool_, *handles, request.limit,
                                             std::array{options_.stop, request.stop});
  VK_TRY(transfer->start(request, options_));
  return std::make_unique<Response>(std::move(transfer));
}

}  // namespace vk::http
