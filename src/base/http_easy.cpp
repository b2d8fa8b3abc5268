#include "base/http_easy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/config.h"
#include "base/rate_limit.h"
#include "base/tls_roots.h"

namespace vk::http {
namespace {

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

const std::string& user_agent() {
  static const std::string text =
      fmt::format("voskelin-launcher/{} ({})", config::launcher_version, config::platform);
  return text;
}

// The network cannot be reached at all: ENETUNREACH and EHOSTUNREACH, or the same failures
// as Windows' sockets number them.
bool unreachable(long os_error) {
  return os_error == ENETUNREACH || os_error == EHOSTUNREACH || os_error == 10051 || os_error == 10065;
}

// `text` with the login of every URL in it left out ("http://***@proxy:3128"): curl names a
// proxy it cannot use as it was given, password and all, with or without a scheme
// ("alice:secret@proxy:3128"), and the password of a proxy must never be shown. A login runs
// from its scheme's "://", or the start of the URL without one, to an "@".
std::string without_logins(std::string text) {
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    const std::size_t before = text.find_last_of("'\" \t", at);
    std::size_t from = before == std::string::npos ? 0 : before + 1;
    if (const std::size_t scheme = text.find("://", from); scheme < at) from = scheme + 3;
    if (from == at) continue;
    text.replace(from, at - from, "***");
    at = from + 3;
  }
  return text;
}

// Under a download limit a new connection takes in only a little ahead of its reader: what the
// system's buffers would hold (megabytes, on a fast link) the server sends at once, past the
// limit, at the start of every response. Plain HTTP opens a connection per request, several side
// by side: each gets a thirty-second of a second at the rate (the system doubles it), enough for
// the whole rate over a round trip of 60 ms. HTTPS carries many requests on one connection of
// each loop, which must carry the rate alone: a quarter of a second, for round trips up to 500 ms,
// filled once.
constexpr std::uint64_t kPlainShare = 32;
constexpr std::uint64_t kSharedShare = 4;

int on_socket(void* share, curl_socket_t socket, curlsocktype purpose) {
  const std::uint64_t rate = download_budget().rate();
  if (purpose != CURLSOCKTYPE_IPCXN || rate == 0) return CURL_SOCKOPT_OK;
  const std::uint64_t part = rate / *static_cast<const std::uint64_t*>(share);
  const int size = static_cast<int>(std::clamp<std::uint64_t>(part, 16 * 1024, 4 * 1024 * 1024));
  // A buffer the system refuses leaves the connection as it is: the limit still holds on average.
  (void)setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  return CURL_SOCKOPT_OK;
}

}  // namespace

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

void Head::take(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx one): only the final response's fields count.
    fields.clear();
    status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
    }
  } else if (trim(line).empty()) {
    if (status >= 200 || status == 0) done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    fields.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
}

std::optional<std::string> Head::find(std::string_view name) const {
  std::string wanted = lower(name);
  for (const auto& [key, value] : fields) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

bool Head::short_body() const {
  const auto length = find("content-length");
  if (!length || length->empty() || length->size() > 5) return false;
  if (!std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoul(*length) <= 16384;
}

void configure(CURL* e, const Request& request, const Options& options, const std::string& url,
               curl_slist*& headers, char* errors) {
  auto timeout = request.timeout.value_or(options.timeout);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent().c_str());
  // A proxy's answer to CONNECT is not the server's response: without this, its "200
  // Connection established" and blank line would pass for the response's head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // curl's speed check does the stall limit: below one byte a second for that long.
  long stall = request.stall_only ? std::max(1L, static_cast<long>(options.stall_limit.count())) : 0L;
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, request.stall_only ? 0L : static_cast<long>(timeout.count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, stall > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, stall);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errors);
  // Under a download limit curl reads no further ahead of the reader than its socket does.
  const std::uint64_t rate = download_budget().rate();
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE,
                   static_cast<long>(rate == 0 ? 256 * 1024 : std::clamp<std::uint64_t>(rate / 32, 16 * 1024, 256 * 1024)));
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &on_socket);
  const bool shared = url.starts_with("https:");
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, const_cast<std::uint64_t*>(shared ? &kSharedShare : &kPlainShare));
  if (std::optional<std::string> roots = roots_to_check()) {
    curl_blob blob{roots->data(), roots->size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
  if constexpr (config::test_hooks) {
    // Test builds only: the tests' own certificate authority in place of the system's roots.
    if (const char* authority = std::getenv("VOSKELIN_TEST_CA"); authority != nullptr && *authority != '\0') {
      curl_easy_setopt(e, CURLOPT_CAINFO, authority);
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, authority);
    }
  }
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  if (request.json_body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.json_body->c_str());
  }
  if (headers != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
}

Result<void> check_head(const Request& request, const Head& head) {
  if (request.fail_on_status && head.status >= 300) return std::unexpected(status_error(head.status));
  // Without Accept-Encoding the body must come as it is; an encoded one is bytes we cannot use.
  if (auto encoding = head.find("Content-Encoding"); encoding && lower(*encoding) != "identity") {
    return fail(fmt::format("HTTP content encoding {}, not asked for", *encoding));
  }
  return {};
}

Error status_error(int status) {
  if (status >= 400) {
    Error cause(fmt::format("HTTP status {}", status));
    if (status == 404) return Error("Файл не найден на сервере", std::move(cause));
    if (status == 407) return Error("Прокси-сервер требует вход", std::move(cause));
    if (status >= 500) return Error(fmt::format("Ошибка сервера {}", status), std::move(cause));
    return Error("Сервер отклонил запрос", std::move(cause));
  }
  return Error(fmt::format("HTTP status {}: a redirect, not followed", status));
}

Error transport_error(CURL* easy, CURLcode code, const char* errors) {
  Error cause(without_logins(errors[0] != '\0' ? std::string(errors) : std::string(curl_easy_strerror(code))));
  long proxy_status = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
  long os_error = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
  const char* text = "Ошибка сети";
  if (proxy_status == 407) {
    text = "Прокси-сервер требует вход";
  } else if (proxy_status >= 300) {
    text = "Прокси-сервер отклонил подключение";
  } else {
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
        text = "Сервер не найден";
        break;
      case CURLE_COULDNT_RESOLVE_PROXY:
        text = "Прокси-сервер не найден";
        break;
      case CURLE_COULDNT_CONNECT:
        text = unreachable(os_error) ? "Нет подключения к сети" : "Сервер отклонил подключение";
        break;
      case CURLE_OPERATION_TIMEDOUT:
        text = "Сервер не отвечает";
        break;
      case CURLE_PEER_FAILED_VERIFICATION:
        text = "Сертификат сервера не доверенный";
        break;
      case CURLE_SSL_CONNECT_ERROR:
        text = "Не удалось установить защищённое подключение";
        break;
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
        text = "Подключение к серверу прервано";
        break;
      default:
        break;
    }
  }
  return Error(text, std::move(cause));
}

}  // namespace vk::http
