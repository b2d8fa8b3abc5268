// OpenSSL checks the server's certificate against the system's roots by itself.
#include "base/tls_roots.h"

namespace vk::http {

std::optional<std::string> roots_to_check() { return std::nullopt; }

}  // namespace vk::http
