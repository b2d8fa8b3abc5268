// The key chain as a launcher follows it: which steps count, how far it goes at once, and what
// refuses the whole file.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/trust.h"
#include "tests/support/signing.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

// `by` only points at keys, so the vector that owns them must outlive the call to chain() and must
// not grow in between.
struct Signed {
  KeySet set;
  std::vector<const test::TestKey*> by;
  std::string expires;
};

// Signs with exactly the keys in `by` and checks nothing itself, so a case can build a chain with
// missing, extra or foreign signatures.
std::string chain(const std::vector<Signed>& steps) {
  std::vector<KeyStep> out;
  for (const Signed& s : steps) {
    KeyStep step;
    step.document = write_key_document(s.set, s.expires);
    // The signature covers the bytes just stored in step.document, so the document has to be
    // written first and left unchanged afterwards.
    for (const auto* key : s.by) step.signatures.emplace_back(key->public_key, ed25519::sign(key->secret_key, step.document));
    out.push_back(std::move(step));
  }
  return write_key_chain(out);
}

TEST(KeyChain, WhatAStepNeedsAndHowFarItIsFollowed) {
  std::vector<test::TestKey> k;
  // All keys are made before any case takes &k[i]: a later push_back could reallocate the vector
  // and leave those pointers dangling.
  for (int i = 0; i < 40; ++i) k.push_back(test::make_key());
  const KeySet one{1, {k[0].public_key}};
  auto set = [&](std::uint64_t version, std::vector<int> which) {
    KeySet s{version, {}};
    for (int i : which) s.keys.push_back(k[i].public_key);
    return s;
  };
  const auto now = std::chrono::system_clock::now();
  // Both times lie a day from the same `now` that follow_keys receives, so a slow run cannot
  // change which steps have expired.
  const std::string past = utc_text(now - 24h), future = utc_text(now + 24h);
  // 34 steps, each from key i to key i + 1.
  std::vector<Signed> long_chain;
  // i = 0 gives version 2 with key 1, signed by keys 0 and 1; i = 33 gives version 35 with key 34.
  // From version 1, 32 steps thus end at 33, and the two left lead from there to 35.
  for (int i = 0; i < 34; ++i) long_chain.push_back({set(i + 2, {i + 1}), {&k[i], &k[i + 1]}, ""});
  const std::string refused = "Неверный набор ключей";
  struct Case {
    const char* name;
    KeySet held;
    std::string body;
    std::uint64_t version;  // reached; 0 when refused
  } cases[] = {
      {"1 -> 1", one, chain({{set(2, {1}), {&k[0], &k[1]}, ""}}), 2},
      {"1 -> 2, the old key kept", one, chain({{set(2, {0, 1}), {&k[0], &k[1]}, ""}}), 2},
      {"only the old key signed", one, chain({{set(2, {1}), {&k[0]}, ""}}), 0},
      {"only the new key signed", one, chain({{set(2, {1}), {&k[1]}, ""}}), 0},
      {"one of two new keys did not sign", one, chain({{set(2, {1, 2}), {&k[0], &k[1]}, ""}}), 0},
      {"a signature by a key of neither set", one, chain({{set(2, {1}), {&k[0], &k[1], &k[5]}, ""}}), 0},
      {"a chain of three", one, chain({{set(2, {1}), {&k[0], &k[1]}, ""}, {set(3, {2}), {&k[1], &k[2]}, ""}}), 3},
      {"steps already held are passed over", set(2, {1}),
       chain({{set(2, {1}), {&k[0], &k[1]}, ""}, {set(3, {2}), {&k[1], &k[2]}, ""}}), 3},
      {"a gap", one, chain({{set(3, {1}), {&k[0], &k[1]}, ""}}), 0},
      {"nothing newer", set(3, {2}), chain({{set(2, {1}), {&k[0], &k[1]}, ""}}), 3},
      {"32 steps at a time", one, chain(long_chain), 33},
      {"and the rest the next time", set(33, {32}), chain(long_chain), 35},
      {"the last step expired", one, chain({{set(2, {1}), {&k[0], &k[1]}, past}}), 0},
      {"an expired step before a fresh one", one,
       chain({{set(2, {1}), {&k[0], &k[1]}, past}, {set(3, {2}), {&k[1], &k[2]}, future}}), 3},
      {"cut short", one, chain({{set(2, {1}), {&k[0], &k[1]}, ""}}).substr(0, 50), 0},
      {"empty", one, "", 0},
  };
  for (const Case& c : cases) {
    auto reached = follow_keys(c.held, c.body, now);
    // 0 can mark a refusal because no case starts from or reaches version 0. Having nothing newer
    // is a success that returns the held version.
    if (c.version == 0) {
      ASSERT_FALSE(reached) << c.name;
      EXPECT_EQ(reached.error().message(), refused) << c.name;
    } else {
      ASSERT_TRUE(reached) << c.name << ": " << reached.error().text();
      EXPECT_EQ(reached->version, c.version) << c.name;
    }
  }
}

// Installs of both channels, from the window and from voskelin-ctl, may raise their floors at
// the same moment: none of the raises is lost.
TEST(VersionFloors, RaisesAtOnceAreAllKept) {
  test::TempDir dir;
  const test::TestKey key = test::make_key();
  const Trust trust(dir.path(), key.public_key);
  constexpr int kThreads = 8, kRaises = 25;
  std::vector<std::thread> threads;
  // Sized before the threads start: each one writes only its own element, so no lock is needed.
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it; the rest is captured by
    // reference and lives past the joins.
    threads.emplace_back([&, t] {
      // Stops at the first failure, so its text is not overwritten by a later one.
      for (int i = 1; i <= kRaises && errors[t].empty(); ++i) {
        auto raised = trust.raise_floor("linux", "channel" + std::to_string(t), key.public_key, "1.0." + std::to_string(i));
        if (!raised) errors[t] = raised.error().text();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(errors[t], "") << t;
    const std::string channel = "channel" + std::to_string(t);
    EXPECT_TRUE(trust.check_floor("linux", channel, key.public_key, "1.0." + std::to_string(kRaises)).has_value());
    // The floor must be exactly 1.0.25: accepting that version alone would also hold with a lower
    // floor, so 1.0.24 has to be refused too.
    EXPECT_FALSE(trust.check_floor("linux", channel, key.public_key, "1.0." + std::to_string(kRaises - 1)).has_value())
        << channel << " lost its last raise";
  }
}

}  // namespace
}  // namespace vk
