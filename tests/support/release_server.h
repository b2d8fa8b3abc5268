// A local release server for tests: serves a folder over HTTP on 127.0.0.1 (port chosen by the
// system) with single byte ranges (Range / 206 / Content-Range), can be told to misbehave, and
// counts the requests and the body bytes it sent. Stopped by its destructor.
//
//   ReleaseServer server(dir);             // dir/stable-linux.signed, dir/objects/<hash>...
//   auto feed = Feed::create(server.base(), key.public_hex());
//   server.fault({.kind = Fault::truncate, .path_contains = "/objects/"});
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_server.h"

namespace vk::test {

struct Fault {
  enum Kind {
    status,               // answers `code` with a short body
    ignore_range,         // 200 and the whole file, even for a range request
    partial_whole,        // 206 with a full Content-Range for a request without a range
    no_content_range,     // 206 and the right bytes, without Content-Range
    wrong_content_range,  // 206 and the right bytes, with Content-Range `content_range`
                          // ("bytes A-B/*" when empty)
    truncate,             // promises the whole length, sends `at` bytes (half when absent), drops
    corrupt,              // the right length; the byte at `at` (the middle when absent) flipped
    redirect,             // 302 to url() + "/moved" with a short body
    stall,                // headers and `at` bytes (0 when absent), then waits `stall_for`
                          // (by default until the fault is cleared; dropped when the server
                          // stops), then the rest
    throttle,             // a slow link: the body in pieces of `at` bytes (4096 when absent),
                          // `stall_for` between two pieces
    encoded,              // the right bytes, labelled "Content-Encoding: gzip"
  };
  Kind kind = status;
  int code = 500;
  std::string retry_after{};  // sent as "Retry-After" with a status fault when not empty
  std::string content_range{};
  std::optional<std::uint64_t> at{};
  std::chrono::milliseconds stall_for = std::chrono::milliseconds::max();
  // Which requests misbehave: those whose path contains this text, once `after` of them were
  // served normally, `times` of them in all.
  std::string path_contains{};
  std::size_t after = 0;
  std::size_t times = std::numeric_limits<std::size_t>::max();
};

class ServerThread;

class ReleaseServer {
 public:
  // Serves `folder` under the URL path `mount`: GET mount + "/a/b" is folder/"a/b". With `tls`,
  // over HTTPS (HTTP/1.1). `send_buffer` gives each connection a system send buffer of that
  // many bytes, as a link of common segments would have: on loopback, whose segments are of
  // 64 KiB, the system gives a connection megabytes of it, which take the first megabytes of a
  // response at once, however slowly the client reads, so that the bytes the server wrote would
  // say little of the client's rate.
  explicit ReleaseServer(std::filesystem::path folder, std::string mount = "/updates",
                         const std::optional<Tls>& tls = std::nullopt, std::optional<int> send_buffer = std::nullopt);
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // "http://127.0.0.1:PORT" (or https)
  std::string url() const;
  // url() + mount: the feed's base URL.
  std::string base() const;
  const std::filesystem::path& folder() const { return folder_; }

  // Replaces the fault in force; clear_fault() makes the server behave again and lets the
  // requests that a stall holds go on.
  void fault(Fault fault);
  void clear_fault();

  // From now on a request that arrives while `most` others are being answered (their bodies not
  // yet sent whole) is refused with `code` and "Retry-After: `retry_after`" (none when empty);
  // 0 lifts the limit.
  void refuse_above(std::size_t most, int code = 503, std::string retry_after = "0");
  // Requests refused so far, and the most answered at once, since the start or reset().
  std::size_t refused() const;
  std::size_t most_at_once() const;

  // Requests received, and body bytes written to the network, since the start or reset().
  std::size_t requests() const;
  std::uint64_t bytes_sent() const;
  // Every request since the start or reset(), in order (path, "Range" header...).
  std::vector<Seen> log() const;
  // Each write of body bytes to the network since the start or reset(): when it ended and how
  // many bytes it took, in order.
  struct Sent {
    std::chrono::steady_clock::time_point at;
    std::uint64_t bytes = 0;
  };
  std::vector<Sent> sends() const;
  // Starts counting afresh once every response begun so far has ended (sent whole, or given up
  // when the client closed its connection).
  void reset();

  struct State;  // shared with the server threads

 private:
  std::filesystem::path folder_;
  std::string mount_;
  std::shared_ptr<State> state_;
  std::unique_ptr<ServerThread> thread_;
};

}  // namespace vk::test
