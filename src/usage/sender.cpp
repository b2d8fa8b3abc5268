#include "usage/sender.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/config.h"
#include "base/hex.h"
#include "base/http.h"
#include "base/json.h"
#include "os/random.h"
#include "os/thread.h"

namespace vk::usage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kMaxAge = 604'800;
constexpr std::size_t kMaxQueue = 96;
constexpr std::uint64_t kMaxElapsed = 86'400;
constexpr std::chrono::milliseconds kRequestLimit = 5s;

// The sender flag and its own lock, never held together with the store lock. Never destroyed:
// a detached sender may still use them while the process ends.
struct Sender {
  std::mutex lock;
  std::condition_variable ended;
  bool running = false;
};
Sender& sender() {
  static Sender* state = new Sender;
  return *state;
}

std::uint64_t now_seconds() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

void run_sender(const fs::path& store, const std::string& site_url) {
  os::name_thread("stats");
  try {
    (void)send(store, site_url);
  } catch (...) {
    // Statistics are work nobody asked for: their failures are dropped.
  }
  {
    std::lock_guard guard(sender().lock);
    sender().running = false;
  }
  sender().ended.notify_all();
}

void start_sender(const fs::path& store, std::string_view site_url) {
  std::lock_guard guard(sender().lock);
  if (sender().running) return;  // the running sender will find the new message
  sender().running = true;
  try {
    std::thread(run_sender, store, std::string(site_url)).detach();
  } catch (...) {
    sender().running = false;
  }
}

// Records the message; false when nothing was saved.
bool record(const fs::path& store, const Event& event) {
  std::lock_guard guard(store_lock());
  auto current = load(store);
  if (!current) return false;
  std::uint64_t now = now_seconds();
  trim(current->pending, now);
  std::array<std::uint8_t, 16> id{};
  if (!os::random_bytes(id)) return false;
  current->pending.push_back(Message{current->client, hex::encode(id), now, std::string(event.kind),
                                     std::string(config::platform), std::string(event.version),
                                     std::min(event.elapsed, kMaxElapsed), event.amount, std::string(event.label)});
  return save(store, *current).has_value();
}

}  // namespace

void trim(std::vector<Message>& pending, std::uint64_t now) {
  std::erase_if(pending, [now](const Message& m) { return (m.at > now ? m.at - now : now - m.at) >= kMaxAge; });
  if (pending.size() >= kMaxQueue) {
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pending.size() - kMaxQueue + 1));
  }
}

void send_event(const fs::path& store, std::string_view site_url, const Event& event) {
  try {
    // The store lock is released inside record(), before the sender lock is taken.
    if (record(store, event)) start_sender(store, site_url);
  } catch (...) {
    // Recording never fails the caller's operation.
  }
}

bool sending() {
  std::lock_guard guard(sender().lock);
  return sender().running;
}

bool wait_for_sender(std::chrono::milliseconds limit) {
  std::unique_lock guard(sender().lock);
  return sender().ended.wait_for(guard, limit, [] { return !sender().running; });
}

Result<void> send(const fs::path& store, std::string_view site_url) {
  VK_TRY_ASSIGN(auto client, http::Client::create({.connect_timeout = kRequestLimit, .timeout = kRequestLimit}));
  const std::string url = std::string(site_url) + "measure";
  for (;;) {
    Message next;
    {
      std::lock_guard guard(store_lock());
      auto current = load(store);
      if (!current || current->pending.empty()) return {};
      next = current->pending.front();
    }
    int status = 0;
    {
      http::Request request;
      request.url = url;
      request.json_body = json::write(next.to_json());
      request.timeout = kRequestLimit;
      request.fail_on_status = false;
      // The response is dropped here, before the store lock is taken again.
      VK_TRY_ASSIGN(auto response, client->send(request));
      status = response->status();
    }
    if (status != 204 && status != 400) return fail("collector unavailable");
    std::lock_guard guard(store_lock());
    auto current = load(store);
    // Off, or off and on again with a new code, while the request was out: leave the file alone.
    if (!current || current->client != next.client) return {};
    std::erase_if(current->pending, [&](const Message& m) { return m.id == next.id; });
    VK_TRY(save(store, *current));
  }
}

}  // namespace vk::usage
