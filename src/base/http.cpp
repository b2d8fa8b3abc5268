#include "base/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>

#include "base/http_easy.h"
#include "base/http_shared.h"
#include "base/rate_limit.h"

namespace vk::http {

RateLimit& download_budget() {
  static RateLimit limit;
  return limit;
}

std::string with_query(const std::string& url, const Pairs& query) {
  if (query.empty()) return url;
  std::string base = url.substr(0, url.find('#'));
  return base + (base.find('?') == std::string::npos ? "?" : "&") + form_encode(query);
}

namespace {

RateLimit& budget() { return download_budget(); }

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
class DirectTransfer final : public Transfer {
 public:
  DirectTransfer(std::shared_ptr<Pool> pool, Handles handles, std::uint64_t limit, std::array<const Stop*, 2> stops)
      : pool_(std::move(pool)), h_(handles), remaining_(limit), stops_(stops) {
    error_[0] = '\0';
  }

  ~DirectTransfer() override {
    // A short body nobody reads (an error page, most often) is taken and dropped as it comes,
    // for a moment at most, so that the connection is kept for the next request.
    if (added_ && !done_ && head_.done && head_.short_body()) {
      discard_ = true;
      if (paused_) {
        paused_ = false;
        if (curl_easy_pause(h_.easy, CURLPAUSE_CONT) != CURLE_OK) paused_ = true;
      }
      const auto until = std::chrono::steady_clock::now() + kShortBodyWait;
      while (!done_ && !paused_ && !cancelled_ && stopped() == nullptr && std::chrono::steady_clock::now() < until) {
        if (!step(false)) break;
      }
    }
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
    configure(e, request, options, url_, request_headers_, error_);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &DirectTransfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &DirectTransfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    if (CURLMcode mc = curl_multi_add_handle(h_.multi, e); mc != CURLM_OK) {
      return fail(curl_multi_strerror(mc));
    }
    added_ = true;
    while (!head_.done && !done_) {
      if (const Stop* stop = stopped()) return std::unexpected(stop->error());
      VK_TRY(step(true));
    }
    if (done_ && result_ != CURLE_OK) return std::unexpected(transport_error(e, result_, error_));
    return check_head(request, head_);
  }

  int status() const override { return head_.status; }
  std::optional<std::string> header(std::string_view name) const override { return head_.find(name); }

  // The one call another thread may make: the flag is seen by the read loop, and the wake-up
  // ends a wait in curl_multi_poll at once (or the next one, when none is under way).
  void cancel() override {
    cancelled_ = true;
    curl_multi_wakeup(h_.multi);
  }

  std::uint64_t remaining() const override { return remaining_; }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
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
      if (done_ && result_ != CURLE_OK) return std::unexpected(transport_error(h_.easy, result_, error_));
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
        if (result_ != CURLE_OK) return std::unexpected(transport_error(h_.easy, result_, error_));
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
  const Stop* stopped() const {
    for (const Stop* stop : stops_) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) return stop;
    }
    return nullptr;
  }

  // Lets curl do whatever it can now; when that brought nothing, waits for the socket or the
  // stop (curl shortens the wait to its own timers, so time limits still fire).
  Result<void> step(bool for_headers) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(h_.multi, &running); mc != CURLM_OK) {
      return fail(curl_multi_strerror(mc));
    }
    collect();
    bool progress = done_ || (for_headers ? head_.done : filled_ > 0);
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
    auto* t = static_cast<DirectTransfer*>(self);
    std::size_t n = size * count;
    t->head_.done = true;
    if (n == 0 || t->discard_) return n;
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
    auto* t = static_cast<DirectTransfer*>(self);
    t->head_.take(std::string_view(data, size * count));
    return size * count;
  }

  std::shared_ptr<Pool> pool_;
  Handles h_;
  std::uint64_t remaining_;
  std::array<const Stop*, 2> stops_;
  std::string url_;
  curl_slist* request_headers_ = nullptr;
  char error_[CURL_ERROR_SIZE];
  bool added_ = false;

  Head head_;

  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::atomic<bool> cancelled_{false};
  bool paused_ = false;
  bool discard_ = false;  // the body goes nowhere: the transfer is being given up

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
    auto* at = reinterpret_cast<std::uint8_t*>(body.data()) + size;
    VK_TRY_ASSIGN(auto n, read(std::span(at, body.size() - size)));
    if (n == 0) break;
    size += n;
  }
  body.resize(size);
  return body;
}

// --- Client ---

Client::Client(Options options, std::shared_ptr<Pool> pool)
    : options_(options), pool_(std::move(pool)), shared_(std::make_shared<Shared>()) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::create(Options options) {
  global_init();
  return std::unique_ptr<Client>(new Client(options, std::make_shared<Pool>()));
}

Result<std::unique_ptr<Response>> Client::send(const Request& request) const {
  // HTTPS goes through the one loop of the client, where requests share connections (HTTP/2
  // carries them as streams of one); plain HTTP keeps a connection of its own per request.
  if (lower(std::string_view(request.url).substr(0, 8)) == "https://") {
    VK_TRY_ASSIGN(auto transfer,
                  shared_->start(shared_, request, options_, std::array{options_.stop, request.stop}));
    return std::make_unique<Response>(std::move(transfer));
  }
  VK_TRY_ASSIGN(auto handles, pool_->take());
  auto transfer = std::make_unique<DirectTransfer>(pool_, handles, request.limit,
                                             std::array{options_.stop, request.stop});
  VK_TRY(transfer->start(request, options_));
  return std::make_unique<Response>(std::move(transfer));
}

}  // namespace vk::http
