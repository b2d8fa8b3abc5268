// What both ways of running a request share: the request's options on curl's easy handle, the
// response's status and headers as they arrive, and the texts of the failures a player meets.
#pragma once
#include <chrono>
#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/rate_limit.h"

namespace vk::http {

// A request under way, as its Response sees it.
class Transfer {
 public:
  virtual ~Transfer() = default;
  virtual int status() const = 0;
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
  // Thread-safe: the read in progress and every later one fail with "cancelled".
  virtual void cancel() = 0;
  // Bytes of the body still allowed by the request's limit.
  virtual std::uint64_t remaining() const = 0;
};

// The response's head as curl's header callback hands it over, line by line: only the final
// response counts (not a 1xx one before it).
struct Head {
  int status = 0;
  bool done = false;
  Pairs fields;

  void take(std::string_view line);
  // The first value of the field `name` (any case).
  std::optional<std::string> find(std::string_view name) const;
  // Whether it promises a body of a few kilobytes at most: one worth waiting for when nobody
  // reads it (an error page), so that its connection serves the next request instead of a new
  // one that costs a round trip.
  bool short_body() const;
};

// How long a transfer given up on waits for the rest of a short body, at most.
inline constexpr std::chrono::milliseconds kShortBodyWait{2000};

std::string lower(std::string_view text);
// `url` with `query` form-encoded and appended.
std::string with_query(const std::string& url, const Pairs& query);
// The process's one download limit (see set_download_limit).
RateLimit& download_budget();

// Sets `easy` up for `request` (the callbacks are the caller's); `headers` receives the list to
// free once the transfer is over, `errors` is curl's error buffer of CURL_ERROR_SIZE.
void configure(CURL* easy, const Request& request, const Options& options, const std::string& url,
               curl_slist*& headers, char* errors);

// The checks of a head that has arrived: statuses (unless the request takes them all) and
// content encodings.
Result<void> check_head(const Request& request, const Head& head);

// A failed transfer in the words a player reads, with curl's own text as the cause. Call it on
// the thread that drives `easy`.
Error transport_error(CURL* easy, CURLcode code, const char* errors);

}  // namespace vk::http
