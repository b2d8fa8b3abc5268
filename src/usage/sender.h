// Usage messages: recording one into the store's queue and the background sender thread
// "stats" that delivers the queue to the collector, one message per request.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "usage/store.h"

namespace vk::usage {

// What happened, as the caller tells it; the rest of the message is filled in when it is queued.
struct Event {
  std::string_view kind = {};
  std::string_view version = {};
  std::uint64_t elapsed = 0;  // seconds; more than 86,400 is queued as 86,400
  std::uint64_t amount = 0;
  std::string_view label = {};
};

// Records `event` as one message when statistics are on and makes sure a sender runs; never
// fails, never waits for the network. The collector is site_url + "measure".
void send_event(const std::filesystem::path& store, std::string_view site_url, const Event& event);

// Delivers the queue of `store`, oldest first, to site_url + "measure" until it is empty,
// statistics are off or switched off and on again, or a delivery fails (its error). A message
// leaves the queue only after the collector answered 204 or 400 for it. Blocks on the network;
// takes the store lock only around reading and writing the file.
Result<void> send(const std::filesystem::path& store, std::string_view site_url);

// Whether a sender thread is running now (it clears this as the last thing it does).
bool sending();

// Waits until no sender thread runs (the queue was delivered, or a delivery failed), at most
// `limit`; whether none runs. For a program about to end, which would end the sender too.
bool wait_for_sender(std::chrono::milliseconds limit);

// Drops the messages whose `at` lies 604,800 seconds or more from `now` (either way), then the
// oldest until fewer than 96 remain, so that one more fits.
void trim(std::vector<Message>& pending, std::uint64_t now);

}  // namespace vk::usage
