// The storefront version check against a real local storefront API.
#include "lib/storefront.h"

#include <gtest/gtest.h>

#include "tests/support/storefront_server.h"

namespace vk {
namespace {

TEST(Itch, AsksTheLatestVersionOfTheChannel) {
  test::StorefrontServer store;
  store.answer(200, R"({"channel":"windows","latest":"1.4.0","extra":[1,2]})");
  // The extra slash at the end of the address must not show up in the request, whose path is
  // expected with single slashes.
  auto latest = itch("windows", store.api() + "/");
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(*latest, "1.4.0");
  auto seen = store.requests();
  // One request and no more; it also guards the indexing below.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/wharf/latest");
  // The slash inside the target is percent-encoded, so it stays part of the value.
  EXPECT_EQ(seen[0].query, "target=tarvex%2Fvoskelin&channel_name=windows");
}

TEST(Itch, AnswersAndTheirErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    // Compared in full on success, and as a prefix otherwise.
    std::string result;  // the version, or the error's start
    bool ok = false;
  };
  // Longer than the 4096 bytes that are read of a body. Cutting off spaces after the closing brace
  // does no harm, whereas the case with 5000 x's is cut in the middle of a string and stops being
  // JSON.
  const std::string pad(5000, ' ');
  const Case cases[] = {
      {"four parts, returned as written", 200, R"({"latest":"01.4.0.7"})", "01.4.0.7", true},
      {"spaces past the cap", 200, R"({"latest":"2.0.0"})" + pad, "2.0.0", true},
      {"v prefix", 200, R"({"latest":"v1.4.0"})", "Некорректная версия"},
      {"two parts", 200, R"({"latest":"1.4"})", "Неизвестный формат версии"},
      {"number", 200, R"({"latest":140})", "Нет версии"},
      {"null", 200, R"({"latest":null})", "Нет версии"},
      {"missing", 200, R"({"version":"1.4.0"})", "Нет версии"},
      {"array", 200, R"([{"latest":"1.4.0"}])", "Нет версии"},
      {"string", 200, R"("1.4.0")", "Нет версии"},
      {"cut at 4096 bytes", 200, R"({"pad":")" + std::string(5000, 'x') + R"(","latest":"1.4.0"})", "JSON: "},
      {"not json", 200, "<html>moved</html>", "JSON: "},
      {"not UTF-8", 200, "{\"latest\":\"1.4.0\xff\"}", "response body is not valid UTF-8"},
      {"repeated key", 200, R"({"latest":"1.4.0","latest":"1.5.0"})", "JSON: "},
      {"not found", 404, R"({"latest":"1.4.0"})", "Файл не найден на сервере: HTTP status 404"},
      {"server error", 500, "", "Ошибка сервера 500: HTTP status 500"},
      {"redirect not followed", 302, "moved", "HTTP status 302: a redirect, not followed"},
  };
  test::StorefrontServer store;
  for (const auto& c : cases) {
    // The Location header goes out with every answer, but only the 302 gives it a meaning.
    store.answer(c.status, c.body, {{"Location", "/wharf/latest2"}});
    auto latest = itch("windows", store.api());
    if (c.ok) {
      ASSERT_TRUE(latest) << c.name << ": " << latest.error().text();
      EXPECT_EQ(*latest, c.result) << c.name;
    } else {
      ASSERT_FALSE(latest) << c.name << ": " << *latest;
      EXPECT_TRUE(latest.error().text().starts_with(c.result)) << c.name << ": " << latest.error().text();
    }
  }
  // Each case costs exactly one request: the redirect was not followed, and the server error was
  // not tried again.
  EXPECT_EQ(store.requests().size(), std::size(cases));
}

TEST(Itch, NoStorefrontIsTheClientsError) {
  std::string api;
  {
    test::StorefrontServer gone;
    api = gone.api();
  }
  auto latest = itch("windows", api);
  ASSERT_FALSE(latest);
  // This wording is libcurl's own; it is searched for anywhere in the text, so words around it do
  // not matter.
  EXPECT_NE(latest.error().text().find("Couldn't connect to server"), std::string::npos)
      << latest.error().text();
}

}  // namespace
}  // namespace vk
