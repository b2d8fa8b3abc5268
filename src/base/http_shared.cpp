#include "base/http_shared.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/rate_limit.h"

namespace vk::http {

class SharedTransfer;

// What the loop's thread is asked to do with a transfer, in the order asked.
struct Command {
  enum Kind { add, unpause, remove } kind;
  SharedTransfer* transfer;
};

// The multi handle and its thread. `mutex` guards the commands, the list of transfers and the
// fields that a transfer shares with the thread.
struct Shared::State {
  CURLM* multi = nullptr;
  std::thread thread;
  std::mutex mutex;
  std::vector<Command> commands;
  std::vector<SharedTransfer*> active;
  bool quit = false;
  int load = 0;  // transfers in this loop; guarded by the Shared's mutex

  // Queues `command` for the thread; `mutex` is held.
  void post(Command command) {
    commands.push_back(command);
    curl_multi_wakeup(multi);
  }
  void run();
  void apply(const Command& command);
  void finished(CURLMsg* message);
  void watch_stops(std::vector<curl_waitfd>& fds, int& wait);
};

class SharedTransfer final : public Transfer {
 public:
  // More of a body than this, while nobody reads it, pauses the stream.
  static constexpr std::size_t kSpill = 512 * 1024;

  SharedTransfer(std::shared_ptr<Shared> owner, Shared::State& loop, CURL* easy, std::uint64_t limit,
                 std::array<const Stop*, 2> stops)
      : owner_(std::move(owner)), loop_(loop), easy_(easy), remaining_(limit), stops_(stops) {
    errors_[0] = '\0';
  }

  ~SharedTransfer() override {
    if (added_) {
      std::unique_lock lock(loop_.mutex);
      // The rest of a short body nobody reads (an error page, most often) comes to the spill by
      // itself: waiting for it, a moment at most, keeps the connection for the next request.
      if (!done_ && head_.done && head_.short_body()) {
        cv_.wait_for(lock, kShortBodyWait, [this] { return done_ || cancelled_ || stopped() != nullptr; });
      }
      loop_.post({Command::remove, this});
      cv_.wait(lock, [this] { return removed_; });
    }
    curl_easy_cleanup(easy_);
    if (request_headers_ != nullptr) curl_slist_free_all(request_headers_);
    owner_->release(loop_);
  }

  Result<void> start(const Request& request, const Options& options) {
    url_ = with_query(request.url, request.query);
    configure(easy_, request, options, url_, request_headers_, errors_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &SharedTransfer::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &SharedTransfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Waits for a connection being opened to the same server to tell whether it takes more
    // streams, rather than opening one of its own at once.
    curl_easy_setopt(easy_, CURLOPT_PIPEWAIT, 1L);
    std::unique_lock lock(loop_.mutex);
    loop_.post({Command::add, this});
    added_ = true;
    cv_.wait(lock, [this] { return head_.done || done_ || stopped() != nullptr; });
    if (!head_.done) {
      if (const Stop* stop = stopped()) return std::unexpected(stop->error());
      if (failure_) return std::unexpected(*failure_);
    }
    // A failure after the head (a body cut short) is the reads' to report, after the bytes
    // that did arrive.
    return check_head(request, head_);
  }

  int status() const override {
    std::lock_guard lock(loop_.mutex);
    return head_.status;
  }

  std::optional<std::string> header(std::string_view name) const override {
    std::lock_guard lock(loop_.mutex);
    return head_.find(name);
  }

  void cancel() override {
    std::lock_guard lock(loop_.mutex);
    cancelled_ = true;
    cv_.notify_all();
  }

  std::uint64_t remaining() const override { return remaining_; }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (remaining_ == 0 || out.empty()) return 0;
    if (out.size() > remaining_) out = out.first(static_cast<std::size_t>(remaining_));
    out = out.first(std::min(out.size(), budget().quantum()));
    std::size_t n = 0;
    {
      std::unique_lock lock(loop_.mutex);
      if (cancelled_) return fail("cancelled");
      if (const Stop* stop = stopped()) return std::unexpected(stop->error());
      if (spill_at_ < spill_.size()) {
        n = std::min(out.size(), spill_.size() - spill_at_);
        std::memcpy(out.data(), spill_.data() + spill_at_, n);
        spill_at_ += n;
      } else {
        if (done_) {
          if (failure_) return std::unexpected(*failure_);
          return 0;
        }
        target_ = out.data();
        room_ = out.size();
        filled_ = 0;
        cv_.wait(lock, [this] { return filled_ > 0 || done_ || cancelled_ || stopped() != nullptr; });
        n = filled_;
        target_ = nullptr;
        room_ = 0;
        if (n == 0) {
          if (cancelled_) return fail("cancelled");
          if (const Stop* stop = stopped()) return std::unexpected(stop->error());
          if (failure_) return std::unexpected(*failure_);
          return 0;
        }
      }
      // The stream was paused for want of a reader: what it held back may come now.
      if (paused_ && !unpause_asked_ && spill_.size() - spill_at_ < kSpill / 2) {
        unpause_asked_ = true;
        loop_.post({Command::unpause, this});
      }
    }
    remaining_ -= n;
    if (!budget().take(n, [this] { return cancelled_ || stopped() != nullptr; })) {
      if (const Stop* stop = stopped()) return std::unexpected(stop->error());
      return fail("cancelled");
    }
    return n;
  }

 private:
  friend struct Shared::State;

  static RateLimit& budget() { return download_budget(); }

  const Stop* stopped() const {
    for (const Stop* stop : stops_) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) return stop;
    }
    return nullptr;
  }

  // On the loop's thread, within curl_multi_perform: the loop wakes the reader once curl is done.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<SharedTransfer*>(self);
    std::size_t n = size * count;
    std::lock_guard lock(t->loop_.mutex);
    t->head_.done = true;
    t->fresh_ = true;
    if (n == 0) return 0;
    std::size_t k = std::min(n, t->room_);
    if (k > 0) {
      std::memcpy(t->target_ + t->filled_, data, k);
      t->filled_ += k;
      t->room_ -= k;
    }
    if (k < n) {
      // curl hands a paused callback the same bytes again, so only a call that took nothing may
      // pause.
      if (k == 0 && t->spill_.size() - t->spill_at_ >= kSpill) {
        t->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      // What was read is dropped once it is much, so that bytes are seldom moved.
      if (t->spill_at_ == t->spill_.size() || t->spill_at_ >= kSpill) {
        t->spill_.erase(t->spill_.begin(), t->spill_.begin() + static_cast<std::ptrdiff_t>(t->spill_at_));
        t->spill_at_ = 0;
      }
      t->spill_.insert(t->spill_.end(), data + k, data + n);
    }
    return n;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<SharedTransfer*>(self);
    std::lock_guard lock(t->loop_.mutex);
    t->head_.take(std::string_view(data, size * count));
    t->fresh_ = true;
    return size * count;
  }

  std::shared_ptr<Shared> owner_;
  Shared::State& loop_;
  CURL* easy_;
  std::uint64_t remaining_;
  std::array<const Stop*, 2> stops_;
  std::string url_;
  curl_slist* request_headers_ = nullptr;
  char errors_[CURL_ERROR_SIZE];
  bool added_ = false;  // only the reader's thread

  // Guarded by the loop's mutex.
  std::condition_variable cv_;
  Head head_;
  bool fresh_ = false;  // something arrived in this step of the loop
  bool done_ = false;
  std::optional<Error> failure_;
  bool removed_ = false;
  bool stop_seen_ = false;
  bool paused_ = false;
  bool unpause_asked_ = false;
  std::atomic<bool> cancelled_{false};
  std::uint8_t* target_ = nullptr;
  std::size_t room_ = 0;
  std::size_t filled_ = 0;
  std::vector<std::uint8_t> spill_;
  std::size_t spill_at_ = 0;
};

void Shared::State::apply(const Command& command) {
  SharedTransfer* t = command.transfer;
  switch (command.kind) {
    case Command::add:
      if (CURLMcode mc = curl_multi_add_handle(multi, t->easy_); mc != CURLM_OK) {
        std::lock_guard lock(mutex);
        t->done_ = true;
        t->failure_ = Error(curl_multi_strerror(mc));
        t->cv_.notify_all();
        return;
      }
      {
        std::lock_guard lock(mutex);
        active.push_back(t);
      }
      return;
    case Command::unpause: {
      {
        std::lock_guard lock(mutex);
        t->paused_ = false;
        t->unpause_asked_ = false;
      }
      // May call the body callback at once with what curl held back.
      curl_easy_pause(t->easy_, CURLPAUSE_CONT);
      return;
    }
    case Command::remove: {
      bool in_multi = false;
      {
        std::lock_guard lock(mutex);
        auto at = std::find(active.begin(), active.end(), t);
        in_multi = at != active.end();
        if (in_multi) active.erase(at);
      }
      if (in_multi) curl_multi_remove_handle(multi, t->easy_);
      std::lock_guard lock(mutex);
      t->removed_ = true;
      t->cv_.notify_all();
      return;
    }
  }
}

void Shared::State::finished(CURLMsg* message) {
  if (message->msg != CURLMSG_DONE) return;
  SharedTransfer* t = nullptr;
  curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
  if (t == nullptr) return;
  std::optional<Error> failure;
  if (message->data.result != CURLE_OK) failure = transport_error(t->easy_, message->data.result, t->errors_);
  std::lock_guard lock(mutex);
  t->done_ = true;
  t->failure_ = std::move(failure);
  t->cv_.notify_all();
}

// Wakes the readers whose stop was set; the others' stops are watched by the next wait.
void Shared::State::watch_stops(std::vector<curl_waitfd>& fds, int& wait) {
  fds.clear();
  wait = 1000;
  std::lock_guard lock(mutex);
  for (SharedTransfer* t : active) {
    if (t->fresh_) {
      t->fresh_ = false;
      t->cv_.notify_all();
    }
    if (t->done_ || t->stop_seen_) continue;
    for (const Stop* stop : t->stops_) {
      if (stop == nullptr) continue;
      if (stop->load(std::memory_order_relaxed)) {
        // A set stop stays readable: it is left out of the waits from now on.
        t->stop_seen_ = true;
        t->cv_.notify_all();
        break;
      }
      if (stop->fd() < 0) {
        wait = 100;
        continue;
      }
      const auto socket = static_cast<curl_socket_t>(stop->fd());
      bool known = std::any_of(fds.begin(), fds.end(), [&](const curl_waitfd& fd) { return fd.fd == socket; });
      if (!known) fds.push_back({socket, CURL_WAIT_POLLIN, 0});
    }
  }
}

void Shared::State::run() {
  std::vector<Command> batch;
  std::vector<curl_waitfd> fds;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (quit) break;
      batch.swap(commands);
    }
    for (const Command& command : batch) apply(command);
    batch.clear();
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) finished(message);
    int wait = 1000;
    watch_stops(fds, wait);
    curl_multi_poll(multi, fds.data(), static_cast<unsigned>(fds.size()), wait, nullptr);
  }
}

Shared::Shared() {
  for (auto& loop : loops_) loop = std::make_unique<State>();
}

Shared::~Shared() {
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) {
      {
        std::lock_guard lock(loop->mutex);
        loop->quit = true;
      }
      curl_multi_wakeup(loop->multi);
      loop->thread.join();
    }
    if (loop->multi != nullptr) curl_multi_cleanup(loop->multi);
  }
}

Result<std::unique_ptr<Transfer>> Shared::start(const std::shared_ptr<Shared>& self, const Request& request,
                                                const Options& options, std::array<const Stop*, 2> stops) {
  // The loop with the fewest transfers: each keeps connections of its own, so the work of TLS
  // is shared by a few threads and a server sees a few connections.
  State* loop = loops_.front().get();
  {
    std::lock_guard lock(mutex_);
    for (auto& candidate : loops_) {
      if (candidate->load < loop->load) loop = candidate.get();
    }
    if (loop->multi == nullptr) {
      loop->multi = curl_multi_init();
      if (loop->multi == nullptr) return fail("could not create an HTTP transfer");
      curl_multi_setopt(loop->multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
      loop->thread = std::thread([loop] { loop->run(); });
    }
    ++loop->load;
  }
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    std::lock_guard lock(mutex_);
    --loop->load;
    return fail("could not create an HTTP transfer");
  }
  auto transfer = std::make_unique<SharedTransfer>(self, *loop, easy, request.limit, stops);
  VK_TRY(transfer->start(request, options));
  return std::unique_ptr<Transfer>(std::move(transfer));
}

void Shared::release(State& loop) {
  std::lock_guard lock(mutex_);
  --loop.load;
}

}  // namespace vk::http
