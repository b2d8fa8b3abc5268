#include "tests/support/release_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "tests/support/server_thread.h"

namespace vk::test {
namespace {

struct Range {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

bool parse_number(std::string_view text, std::uint64_t& out) {
  // Nineteen digits give at most 9999999999999999999, which fits in 64 bits, so the sum below
  // cannot wrap.
  if (text.empty() || text.size() > 19) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// One range of "bytes=A-B", "bytes=A-" or "bytes=-N" within `size`; nullopt when unsatisfiable
// or not of that form.
std::optional<Range> parse_range(std::string_view value, std::uint64_t size) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  auto dash = value.find('-');
  // A comma means a list of ranges, which is refused as a whole; the handler then answers 416.
  if (dash == std::string_view::npos || value.find(',') != std::string_view::npos) return std::nullopt;
  std::string_view a = value.substr(0, dash), b = value.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    std::uint64_t n = 0;
    if (!parse_number(b, n) || n == 0 || size == 0) return std::nullopt;
    // A suffix counts from the end: of 100 bytes, "bytes=-30" gives 70 to 99 and "bytes=-500"
    // gives 0 to 99.
    return Range{n >= size ? 0 : size - n, size - 1};
  }
  if (!parse_number(a, first) || first >= size) return std::nullopt;
  if (b.empty()) return Range{first, size - 1};
  if (!parse_number(b, last) || last < first) return std::nullopt;
  // An end beyond the file is pulled back: "bytes=90-200" of 100 bytes gives 90 to 99.
  return Range{first, std::min(last, size - 1)};
}

// The file path for a URL path under the mount; empty when it names nothing servable.
std::filesystem::path file_for(const std::filesystem::path& folder, std::string_view rest) {
  std::filesystem::path out = folder;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing slash yields one last empty part: for "a/" the
  // second pass starts at 2, which is the size, and the path is refused.
  while (start <= rest.size()) {
    auto end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return {};
    out /= std::string(part);
    start = end + 1;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(out, ec)) return {};
  return out;
}

}  // namespace

struct ReleaseServer::State {
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::optional<Fault> fault;
  std::size_t cleared = 0;  // times clear_fault() was called
  std::size_t matched = 0;  // requests that matched the fault's path so far
  std::size_t applied = 0;  // requests that misbehaved so far
  std::vector<Seen> log;
  std::vector<Sent> sends;
  std::atomic<std::uint64_t> bytes{0};
  std::size_t sending = 0;  // response bodies not yet finished or abandoned
  // The limit of refuse_above(), and the requests being answered.
  std::size_t most = 0;
  int refusal = 503;
  std::string retry_after;
  std::size_t answering = 0;
  std::size_t refused = 0;
  std::size_t most_at_once = 0;

  // The fault for this request, if it is one of those that misbehave, and the count of cleared
  // faults it belongs to: a stall it begins lasts until the next clear_fault() after this.
  std::optional<Fault> fault_for(const std::string& path, std::size_t& cleared_before) {
    std::lock_guard lock(mutex);
    cleared_before = cleared;
    if (!fault || path.find(fault->path_contains) == std::string::npos) return std::nullopt;
    if (matched++ < fault->after || applied >= fault->times) return std::nullopt;
    ++applied;
    return fault;
  }

  // Waits until `deadline` or the server stops; false when it stops.
  bool sleep_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    // The predicate sends the thread back to waiting after notifications meant for others, so only
    // the deadline or a stop ends the pause.
    wake.wait_until(lock, deadline, [this] { return stopping; });
    return !stopping;
  }
  // Until the fault that began it is cleared (then true) or the server stops (false).
  bool sleep_until_cleared(std::size_t cleared_before) {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return stopping || cleared != cleared_before; });
    return !stopping;
  }
};

namespace {

// Streams [offset, offset + length) of an open file, misbehaving as told.
struct Body {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::optional<std::uint64_t> cut;       // bytes sent before the connection is dropped
  std::optional<std::uint64_t> flip;      // body position of a flipped byte
  std::optional<std::uint64_t> stall_at;  // body position where the stall happens
  std::chrono::milliseconds stall_for{0};
  bool stalled = false;
  std::size_t cleared = 0;  // the server's count of cleared faults when this body began
  std::optional<std::uint64_t> piece;  // a slow link: this many bytes, then a pause of stall_for
  std::shared_ptr<ReleaseServer::State> state;
  std::shared_ptr<void> answering;  // the request counts as being answered while the body lives
  // Pieces of 64 KiB, so that the log of what was sent says when to a fraction of a second.
  std::vector<char> buffer = std::vector<char>(64 * 1024);

  ~Body() {
    if (fd >= 0) ::close(fd);
    // The state is set only once the file is open, so a body whose open failed does not lower a
    // count it never raised.
    if (state) {
      std::lock_guard lock(state->mutex);
      --state->sending;
      state->wake.notify_all();
    }
  }

  bool next(std::size_t at, std::size_t, httplib::DataSink& sink) {
    if (stall_at && !stalled && at >= *stall_at) {
      stalled = true;
      bool go_on = stall_for == std::chrono::milliseconds::max()
                       ? state->sleep_until_cleared(cleared)
                       : state->sleep_until(std::chrono::steady_clock::now() + stall_for);
      if (!go_on) return false;
    }
    std::uint64_t end = length;
    if (cut) {
      if (at >= *cut) return false;
      end = std::min(end, *cut);
    }
    if (stall_at && !stalled && *stall_at > at) end = std::min(end, *stall_at);
    if (piece) {
      if (at > 0 && !state->sleep_until(std::chrono::steady_clock::now() + stall_for)) return false;
      end = std::min<std::uint64_t>(end, at + *piece);
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
    ssize_t got = ::pread(fd, buffer.data(), n, static_cast<off_t>(offset + at));
    if (got <= 0) return false;
    n = static_cast<std::size_t>(got);
    if (flip && *flip >= at && *flip < at + n)
      buffer[*flip - at] = static_cast<char>(buffer[*flip - at] ^ 0x5a);
    if (!sink.write(buffer.data(), n)) return false;
    state->bytes += n;
    std::lock_guard lock(state->mutex);
    state->sends.push_back({std::chrono::steady_clock::now(), n});
    return true;
  }
};

void plain(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "text/plain");
}

}  // namespace

ReleaseServer::ReleaseServer(std::filesystem::path folder, std::string mount, const std::optional<Tls>& tls,
                             std::optional<int> send_buffer)
    : folder_(std::move(folder)), mount_(std::move(mount)), state_(std::make_shared<State>()) {
  thread_ = std::make_unique<ServerThread>([this, state = state_](httplib::Request& req,
                                                                  httplib::Response& res) {
    {
      std::lock_guard lock(state->mutex);
      state->log.push_back(seen_of(req));
    }
    // A request being answered until this is gone (with its body, when it has one).
    std::shared_ptr<void> answering;
    {
      std::lock_guard lock(state->mutex);
      if (state->most > 0 && state->answering >= state->most) {
        ++state->refused;
        if (!state->retry_after.empty()) res.set_header("Retry-After", state->retry_after);
        return plain(res, state->refusal, "busy");
      }
      ++state->answering;
      state->most_at_once = std::max(state->most_at_once, state->answering);
      answering = std::shared_ptr<void>(state.get(), [state](void*) {
        std::lock_guard ended(state->mutex);
        --state->answering;
      });
    }
    std::string prefix = mount_ + "/";
    std::filesystem::path file;
    if (req.path.starts_with(prefix))
      file = file_for(folder_, std::string_view(req.path).substr(prefix.size()));
    if (file.empty() || req.method != "GET") return plain(res, 404, "not found");

    std::error_code ec;
    std::uint64_t size = std::filesystem::file_size(file, ec);
    if (ec) return plain(res, 404, "not found");
    std::size_t cleared_before = 0;
    std::optional<Fault> fault = state->fault_for(req.path, cleared_before);
    if (fault && fault->kind == Fault::status) {
      if (!fault->retry_after.empty()) res.set_header("Retry-After", fault->retry_after);
      return plain(res, fault->code, "fault");
    }
    if (fault && fault->kind == Fault::redirect) {
      res.set_header("Location", "http://127.0.0.1:" + std::to_string(req.local_port) + "/moved");
      return plain(res, 302, "moved");
    }

    bool ranged = req.has_header("Range");
    std::optional<Range> range;
    if (ranged) {
      range = parse_range(req.get_header_value("Range"), size);
      if (!range) {
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return plain(res, 416, "range not satisfiable");
      }
    }
    Range span = range.value_or(Range{0, size == 0 ? 0 : size - 1});
    std::uint64_t length = size == 0 ? 0 : span.last - span.first + 1;
    std::string content_range =
        "bytes " + std::to_string(span.first) + "-" + std::to_string(span.last) + "/" + std::to_string(size);
    res.status = 200;
    if (range) res.status = 206;
    if (fault) {
      switch (fault->kind) {
        case Fault::ignore_range:
          res.status = 200;
          range.reset();
          span = Range{0, size == 0 ? 0 : size - 1};
          length = size;
          break;
        case Fault::partial_whole:
          res.status = 206;
          res.set_header("Content-Range", content_range);
          break;
        case Fault::no_content_range:
          res.status = 206;
          range.reset();
          break;
        case Fault::wrong_content_range:
          res.status = 206;
          range.reset();
          res.set_header("Content-Range",
                         fault->content_range.empty()
                             ? "bytes " + std::to_string(span.first) + "-" + std::to_string(span.last) + "/*"
                             : fault->content_range);
          break;
        case Fault::encoded:
          res.set_header("Content-Encoding", "gzip");
          break;
        default:
          break;
      }
    }
    if (range) res.set_header("Content-Range", content_range);
    if (length == 0) return res.set_content("", "application/octet-stream");

    auto body = std::make_shared<Body>();
    body->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (body->fd < 0) return plain(res, 500, "cannot open");
    body->offset = span.first;
    body->length = length;
    body->state = state;
    body->answering = std::move(answering);
    {
      std::lock_guard lock(state->mutex);
      ++state->sending;
      body->cleared = cleared_before;
    }
    if (fault && fault->kind == Fault::truncate) body->cut = std::min(fault->at.value_or(length / 2), length);
    if (fault && fault->kind == Fault::corrupt)
      body->flip = std::min(fault->at.value_or(length / 2), length - 1);
    if (fault && fault->kind == Fault::stall) {
      body->stall_at = fault->at.value_or(0);
      body->stall_for = fault->stall_for;
    }
    if (fault && fault->kind == Fault::throttle) {
      body->piece = std::max<std::uint64_t>(fault->at.value_or(4096), 1);
      body->stall_for = fault->stall_for;
    }
    res.set_content_provider(
        static_cast<std::size_t>(length), "application/octet-stream",
        [body](std::size_t at, std::size_t n, httplib::DataSink& sink) { return body->next(at, n, sink); });
  }, tls, send_buffer);
}

// Stalled bodies are woken before the thread is joined, because stopping waits for the requests in
// progress and an unlimited stall would never end.
ReleaseServer::~ReleaseServer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  thread_.reset();
}

std::string ReleaseServer::url() const { return thread_->url(); }
std::string ReleaseServer::base() const { return url() + mount_; }

void ReleaseServer::fault(Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->fault = std::move(fault);
  // `after` and `times` count from this call on; bodies already begun keep the settings they
  // copied.
  state_->matched = 0;
  state_->applied = 0;
}

void ReleaseServer::clear_fault() {
  {
    std::lock_guard lock(state_->mutex);
    state_->fault.reset();
    ++state_->cleared;
  }
  state_->wake.notify_all();
}

void ReleaseServer::refuse_above(std::size_t most, int code, std::string retry_after) {
  std::lock_guard lock(state_->mutex);
  state_->most = most;
  state_->refusal = code;
  state_->retry_after = std::move(retry_after);
}

std::size_t ReleaseServer::refused() const {
  std::lock_guard lock(state_->mutex);
  return state_->refused;
}

std::size_t ReleaseServer::most_at_once() const {
  std::lock_guard lock(state_->mutex);
  return state_->most_at_once;
}

std::size_t ReleaseServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log.size();
}

std::uint64_t ReleaseServer::bytes_sent() const { return state_->bytes.load(); }

std::vector<Seen> ReleaseServer::log() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::vector<ReleaseServer::Sent> ReleaseServer::sends() const {
  std::lock_guard lock(state_->mutex);
  return state_->sends;
}

void ReleaseServer::reset() {
  std::unique_lock lock(state_->mutex);
  // A response that the client stopped reading ends on a server thread when it sees the
  // connection closed, and may count a last piece written just before: that belongs to the
  // time before the reset.
  bool idle = state_->wake.wait_for(lock, std::chrono::seconds(60), [&] { return state_->sending == 0; });
  EXPECT_TRUE(idle) << "a response is still being sent";
  state_->log.clear();
  state_->sends.clear();
  state_->bytes = 0;
  state_->refused = 0;
  state_->most_at_once = 0;
}

}  // namespace vk::test
