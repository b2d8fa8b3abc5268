// Blocking HTTP(S) client and URL parsing over libcurl: the only code that includes curl.
// Response bodies are streamed through a Reader; nothing is buffered whole unless asked.
#pragma once
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "base/stream.h"

namespace vk::http {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A parsed absolute URL. Parse errors are the URL parser's own text.
class Url {
 public:
  static Result<Url> parse(std::string_view text);

  Url(Url&&) noexcept;
  Url& operator=(Url&&) noexcept;
  ~Url();

  // Lower-case scheme ("https") and host ("127.0.0.1"; brackets kept for IPv6).
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  // The URL in the parser's normalised form.
  std::string text() const;
  // `reference` resolved against this URL (RFC 3986): "/download/x" replaces the whole path.
  Result<std::string> resolve(std::string_view reference) const;

 private:
  explicit Url(void* handle);
  void* handle_;
  std::string scheme_;
  std::string host_;
};

// `pairs` as application/x-www-form-urlencoded text ("a=b&c=d%2Fe", space as "+").
std::string form_encode(const Pairs& pairs);

struct Options {
  std::chrono::milliseconds connect_timeout{6'000};
  // From connecting until the whole body has been read, unless a request sets its own.
  std::chrono::milliseconds timeout{120'000};
  // For requests with Request::stall_only: the longest wait for the next byte (at least 1 s).
  std::chrono::seconds stall_limit{30};
  // Once set, every request of the client waiting for its headers or body ends at once with the
  // stop's error, and every later one does too. Must outlive the client's responses.
  const Stop* stop = nullptr;
};

struct Request {
  std::string url{};
  Pairs headers{};  // sent as given, in order
  Pairs query{};    // form-encoded and appended to the URL, in order
  // POST with this JSON text as the body ("Content-Type: application/json"); GET when absent.
  std::optional<std::string> json_body{};
  // The whole-request limit of this request; the client's when absent.
  std::optional<std::chrono::milliseconds> timeout{};
  // No whole-request limit: however long the body takes, the request fails only when no byte
  // arrived for the client's stall limit (while the reader is not reading, nothing is counted).
  // curl measures the rate over its last few seconds, so a stall ends up to 5 s after the limit.
  bool stall_only = false;
  // The body yields at most this many bytes; the rest is never read.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  // A status of 400 or above fails the request with "HTTP status N", a redirect (300 to 399,
  // never followed) with "HTTP status N: a redirect, not followed", unless this is false.
  bool fail_on_status = true;
  // Watched like the client's stop (Options::stop), beside it.
  const Stop* stop = nullptr;
};

// The error of a request with Request::fail_on_status answered with `status` (300 or above).
Error status_error(int status);

class Transfer;

// A response whose status and headers have arrived; read() streams the body. A transport
// failure or time-out while reading fails with curl's own text. Not thread-safe.
class Response : public Reader {
 public:
  explicit Response(std::unique_ptr<Transfer> transfer);
  ~Response() override;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status() const;
  // The first value of the header `name` (any case), trimmed; nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;

  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  // Thread-safe: the read in progress and every later one fail with "cancelled".
  void cancel() override;
  // The rest of the body, up to the request's limit.
  Result<std::string> read_all();

 private:
  std::unique_ptr<Transfer> transfer_;
};

class Pool;
class Shared;

// The one download budget of the process, shared by every client, request and thread: response
// bodies arrive at most at this many bytes a second in all; 0 (the start) is no limit. Takes
// effect at once, also for the bodies being read. Thread-safe.
void set_download_limit(std::uint64_t bytes_per_second);
std::uint64_t download_limit();

// Connections are kept and reused between requests. Requests may be sent from several threads
// at once; each Response is used by one thread. Responses may outlive their client. HTTPS
// requests of all threads share the client's connections: where the server offers HTTP/2, they
// go as streams of one connection, run by a thread of the client's own. Every request carries
// "User-Agent: voskelin-launcher/<version> (<platform>)"; proxies are taken from the usual
// environment (http_proxy, https_proxy, all_proxy, no_proxy).
class Client {
 public:
  static Result<std::unique_ptr<Client>> create(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and waits for the status and headers. Redirects are never followed.
  // Transport errors and time-outs fail with curl's text; see Request::fail_on_status. No
  // content encoding is ever asked for, so a response with one ("gzip"; "identity" is none)
  // fails with "HTTP content encoding gzip, not asked for".
  Result<std::unique_ptr<Response>> send(const Request& request) const;

 private:
  Client(Options options, std::shared_ptr<Pool> pool);
  Options options_;
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vk::http
