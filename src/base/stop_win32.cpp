// The stop's wake-up on Windows: a connected pair of loopback sockets, since the downloads' wait
// (curl_multi_poll) watches sockets only. Setting the stop makes the reading end readable.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/stop.h"

namespace vk {
namespace {

// Closes a socket on every path unless it is released.
struct Socket {
  SOCKET s = INVALID_SOCKET;
  ~Socket() {
    if (s != INVALID_SOCKET) closesocket(s);
  }
  SOCKET release() {
    SOCKET out = s;
    s = INVALID_SOCKET;
    return out;
  }
};

// A TCP socket that no child process inherits.
SOCKET tcp_socket() { return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT); }

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// A pair of connected sockets on 127.0.0.1. The listening socket accepts one connection and checks
// that it is the one this code made, since any local process could connect to it first.
bool socket_pair(SOCKET& read_end, SOCKET& write_end) {
  Socket listener{tcp_socket()};
  if (listener.s == INVALID_SOCKET) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  BOOL exclusive = TRUE;
  setsockopt(listener.s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  if (bind(listener.s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(listener.s, reinterpret_cast<sockaddr*>(&address), &length) != 0 || listen(listener.s, 1) != 0) {
    return false;
  }
  Socket writer{tcp_socket()};
  if (writer.s == INVALID_SOCKET || connect(writer.s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  sockaddr_in mine{};
  length = sizeof mine;
  if (getsockname(writer.s, reinterpret_cast<sockaddr*>(&mine), &length) != 0) return false;
  Socket reader;
  for (int attempt = 0; attempt < 8 && reader.s == INVALID_SOCKET; ++attempt) {
    sockaddr_in peer{};
    length = sizeof peer;
    Socket accepted{accept(listener.s, reinterpret_cast<sockaddr*>(&peer), &length)};
    if (accepted.s == INVALID_SOCKET) return false;
    if (same_address(peer, mine)) reader.s = accepted.release();
  }
  if (reader.s == INVALID_SOCKET) return false;
  SetHandleInformation(reinterpret_cast<HANDLE>(reader.s), HANDLE_FLAG_INHERIT, 0);
  u_long nonblocking = 1;
  if (ioctlsocket(reader.s, FIONBIO, &nonblocking) != 0 || ioctlsocket(writer.s, FIONBIO, &nonblocking) != 0) return false;
  BOOL no_delay = TRUE;
  setsockopt(writer.s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay);
  read_end = reader.release();
  write_end = writer.release();
  return true;
}

}  // namespace

Stop::Stop(const char* why) : why_(why) {
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
  SOCKET read_end = INVALID_SOCKET, write_end = INVALID_SOCKET;
  if (socket_pair(read_end, write_end)) {
    read_end_ = static_cast<std::intptr_t>(read_end);
    write_end_ = static_cast<std::intptr_t>(write_end);
  } else {
    WSACleanup();
  }
}

Stop::~Stop() {
  if (read_end_ < 0) return;
  closesocket(static_cast<SOCKET>(read_end_));
  closesocket(static_cast<SOCKET>(write_end_));
  WSACleanup();
}

void Stop::store(bool set, std::memory_order order) noexcept {
  const bool was = set_.exchange(set, order);
  if (write_end_ < 0 || was == set) return;
  // Each change sends or takes exactly one byte. A byte on loopback may still be on its way when
  // the stop is cleared, so clearing waits for it: a byte arriving later would keep the socket
  // readable while the stop is not set, and every wait on it would return at once.
  if (set) {
    const char byte = 1;
    send(static_cast<SOCKET>(write_end_), &byte, 1, 0);
    return;
  }
  const auto reader = static_cast<SOCKET>(read_end_);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(reader, &readable);
  timeval bound{5, 0};
  char byte = 0;
  if (select(0, &readable, nullptr, nullptr, &bound) == 1) recv(reader, &byte, 1, 0);
}

}  // namespace vk
