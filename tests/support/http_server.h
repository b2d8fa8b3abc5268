// A local HTTP server for tests on 127.0.0.1 with a port chosen by the system: it answers every
// request with what a handler returns and records what it received. Stopped by its destructor.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct Seen {
  std::string method{};
  std::string path{};   // without the query
  std::string query{};  // the raw query text after "?", as sent
  Pairs headers{};
  std::string body{};
  int client_port = 0;  // the client's side of the connection: equal ports, one connection

  // The first value of header `name` (any case), or "" when absent.
  std::string header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body{};
  Pairs headers{};
  std::string content_type = "application/json";
};

// A certificate and its private key (PEM files) for a server that speaks HTTPS.
struct Tls {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

class ServerThread;

class HttpServer {
 public:
  using Handler = std::function<Reply(const Seen&)>;

  // Starts serving at once; the handler may be called from several server threads.
  explicit HttpServer(Handler handler);
  // The same over HTTPS; url() starts with "https://".
  HttpServer(Handler handler, const Tls& tls);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:PORT" (or https), no trailing "/".
  std::string url() const;
  int port() const;
  // Every request received so far, in order.
  std::vector<Seen> requests() const;
  std::size_t request_count() const;

 private:
  HttpServer(Handler handler, const std::optional<Tls>& tls);
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<ServerThread> thread_;
};

}  // namespace vk::test
