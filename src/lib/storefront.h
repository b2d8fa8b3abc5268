// The storefront's public API: the latest version published on a storefront channel, for a
// launcher built without a release server.
#pragma once
#include <string>
#include <string_view>

#include "base/config.h"
#include "base/error.h"

namespace vk {

// The "latest" version text of `channel` as the storefront API at `api` (a base URL) answers
// it, accepted by `number`; otherwise the client's, the JSON reader's, "Нет версии" or
// `number`'s error.
Result<std::string> itch(std::string_view channel, std::string_view api = config::store_api);

}  // namespace vk
