// The key chain as a launcher follows it: which steps count, how far it goes at once, and what
// refuses the whole file.
#include <gtest/gtest.h>

#include <vector>

#include "lib/trust.h"
#include "tests/support/signing.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

struct Signed {
  KeySet set;
  std::vector<const test::TestKey*> by;
  std::string expires;
};

std::string chain(const std::vector<Signed>& steps) {
  std::vector<KeyStep> out;
  for (const Signed& s : steps) {
    KeyStep step;
    step.document = write_key_document(s.set, s.expires);
    for (const auto* key : s.by) step.signatures.emplace_back(key->public_key, ed25519::sign(key->secret_key, step.document));
    out.push_back(std::move(step));
  }
  return write_key_chain(out);
}

TEST(KeyChain, WhatAStepNeedsAndHowFarItIsFollowed) {
  std::vector<test::TestKey> k;
  for (int i = 0; i < 40; ++i) k.push_back(test::make_key());
  const KeySet one{1, {k[0].public_key}};
  auto set = [&](std::uint64_t version, std::vector<int> which) {
    KeySet s{version, {}};
    for (int i : which) s.keys.push_back(k[i].public_key);
    return s;
  };
  const auto now = std::chrono::system_clock::now();
  const std::string past = utc_text(now - 24h), future = utc_text(now + 24h);
  // 34 steps, each from key i to key i + 1.
  std::vector<Signed> long_chain;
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
    if (c.version == 0) {
      ASSERT_FALSE(reached) << c.name;
      EXPECT_EQ(reached.error().message(), refused) << c.name;
    } else {
      ASSERT_TRUE(reached) << c.name << ": " << reached.error().text();
      EXPECT_EQ(reached->version, c.version) << c.name;
    }
  }
}

}  // namespace
}  // namespace vk
