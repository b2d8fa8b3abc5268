// TCP ports on 127.0.0.1 for servers that tests start as programs of their own.
#pragma once

namespace vk::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();
// Whether something accepts connections on 127.0.0.1:`port`.
bool port_open(int port);

}  // namespace vk::test
