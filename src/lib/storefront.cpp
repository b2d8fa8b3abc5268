/*
 * Asks the storefront's API for a channel's latest version with one small, time-limited request
 * and returns the text only after checking its encoding, its JSON shape and its version form.
 */
#include "lib/storefront.h"

#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "base/version.h"
#include "lib/feed.h"

namespace vk {

Result<std::string> itch(std::string_view channel, std::string_view api) {
  VK_TRY_ASSIGN(auto http_client, client());
  while (api.ends_with('/')) api.remove_suffix(1);
  http::Request request;
  request.url = std::string(api) + "/wharf/latest";
  request.query = {{"target", "tarvex/voskelin"}, {"channel_name", std::string(channel)}};
  request.timeout = std::chrono::seconds(10);
  request.limit = 4096;
  VK_TRY_ASSIGN(auto response, http_client->send(request));
  VK_TRY_ASSIGN(auto body, response->read_all());
  if (!is_utf8(body)) return fail("response body is not valid UTF-8");
  VK_TRY_ASSIGN(auto value, json::parse(body));
  if (!value.is_object()) return fail("Нет версии");
  auto latest = value.find("latest");
  if (latest == value.end() || !latest->is_string()) return fail("Нет версии");
  std::string text = latest->get<std::string>();
  // The parsed number serves only as a check; the caller gets the text as the server wrote it.
  VK_TRY(number(text));
  return text;
}

}  // namespace vk
