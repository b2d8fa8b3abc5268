// The authorities a server's certificate is checked against by curl itself, where the system's
// TLS would accept any certificate without a word.
#pragma once
#include <optional>
#include <string>

namespace vk::http {

// The PEM text of the machine's trusted roots when the system's TLS does not check the server's
// certificate (Wine's Schannel ignores the request to), else nothing: the system checks it.
std::optional<std::string> roots_to_check();

}  // namespace vk::http
