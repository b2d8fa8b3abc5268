// Reading, writing and validating release documents.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/digest.h"
#include "base/text.h"
#include "lib/freshness.h"
#include "lib/platform.h"
#include "lib/release.h"
#include "tests/support/memory_limit.h"
#include "tests/support/strict_json.h"

namespace vk {
namespace {

// Stands in wherever a well-formed hash is needed: chunk, object and file share it, because
// validate() judges a hash by its form and never compares it with content. Patch sources are the
// exception. They must differ from the file's own hash and from each other, so they are digests of
// other strings.
const std::string kHash = digest(std::string_view("x"));

// Changes a hash's text as a hand-edited document would.
void edit(Hash& hash, const std::function<void(std::string&)>& change) {
  // Hash is changed by way of a copy of its text, since the callback needs a mutable string.
  std::string text = hash.str();
  change(text);
  // The assignment has to take malformed text as it is. The validation cases store 62 or 63
  // digits, or a 'g', this way and expect the complaint from validate(), not from here.
  hash = text;
}

// A small valid document for "windows"/"stable": the game (chunks 4+6 in objects 4 and 6)
// and an empty file.
Release sample() {
  // The numbers must agree for validate(): 4 + 6 = 10 is the file's size, and each object holds
  // exactly one chunk. Many tests below also search the written text for pieces such as "size":10}
  // or {"size":6, so a change of sizes or names here breaks their replacements.
  Release r{"windows", "stable", "1.2.3", "Большое обновление", "notes", {}};
  r.files.push_back({"voskelin.exe", kHash, {{4, kHash}, {6, kHash}}, {{4, kHash}, {6, kHash}}, 10});
  r.files.push_back({"data/empty.pak", kHash, {}, {}, 0});
  return r;
}

// The result is dereferenced on success and carries an error otherwise. Platform names match
// exactly, so "Windows" with a capital is as unknown as the empty string.
TEST(Binary, ExecutablePerPlatform) {
  EXPECT_EQ(*binary("windows"), "voskelin.exe");
  EXPECT_EQ(*binary("linux"), "voskelin.x86_64");
  EXPECT_EQ(*binary("mac"), "voskelin.app/Contents/MacOS/Воскелин");
  for (const char* p : {"Windows", "", "freebsd"}) {
    ASSERT_FALSE(binary(p)) << p;
    EXPECT_EQ(binary(p).error().text(), "Неизвестная платформа");
  }
}

TEST(Release, WritesCompactJsonInKeyOrder) {
  Release r{"linux", "beta", "1.0.0", "T \"q\"", "a\nb", {}};
  // "ab", "cd" and "ef" are far too short for digests, yet they survive the round trip: write()
  // and read() leave the form of a hash to validate().
  r.files.push_back({"a/b", "ab", {{1, "cd"}}, {{1, "ef"}}, 1});
  // Chunks and objects put size before hash, while a file's own size comes after both lists.
  // Without an expiry or patches neither key appears, not even with an empty value.
  EXPECT_EQ(r.write(),
            R"({"platform":"linux","channel":"beta","version":"1.0.0","title":"T \"q\"","notes":"a\nb",)"
            R"("files":[{"path":"a/b","hash":"ab","chunks":[{"size":1,"hash":"cd"}],)"
            R"("objects":[{"size":1,"hash":"ef"}],"size":1}]})");
  auto back = Release::read(r.write());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);
}

TEST(Release, PatchesFollowTheSizeOnlyWhenListed) {
  Release r{"linux", "beta", "1.0.0", "", "", {}};
  // 5,000,000,000 is above 4,294,967,295, the largest 32-bit value, so the round trip fails if a
  // patch's size is ever narrowed to the type used for chunks.
  r.files.push_back({"a", "ab", {{1, "cd"}}, {{1, "ef"}}, 1, {{"f1", 7, "h1"}, {"f2", 5'000'000'000, "h2"}}});
  r.files.push_back({"b", "ab", {{1, "cd"}}, {{1, "ef"}}, 1});
  const std::string text = r.write();
  // The fragment runs on into the second file to show two things at once: the patches come
  // straight after the size, and nothing follows them in the entry.
  EXPECT_NE(text.find(R"("size":1,"patches":[{"from":"f1","size":7,"hash":"h1"},)"
                      R"({"from":"f2","size":5000000000,"hash":"h2"}]},{"path":"b")"),
            std::string::npos)
      << text;
  // The second file has no patches, and its entry closes right after the size, without an empty
  // list.
  EXPECT_TRUE(text.ends_with(R"("objects":[{"size":1,"hash":"ef"}],"size":1}]})")) << text;
  auto back = Release::read(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);
}

TEST(Release, ExpiresIsOptionalUtcTextKeptAsWritten) {
  Release r = sample();
  // An empty expires is how the struct says there is no expiry, and write() then leaves the key
  // out.
  EXPECT_EQ(r.write().find("expires"), std::string::npos);
  r.expires = "2027-02-01T00:00:00Z";
  auto back = Release::read(r.write());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);
  // Fixes the key's place between notes and files.
  EXPECT_NE(r.write().find(R"("notes":"notes","expires":"2027-02-01T00:00:00Z","files":)"), std::string::npos);
  struct Case {
    // Raw JSON spliced into the document, so a string brings its own quotes and a bare number can
    // be tried too. The calendar is checked, not just the shape: 29 February passes in 2028, a
    // leap year, and fails in 2027. An offset such as +03:00 is refused although it names a real
    // moment, and a control character is shown escaped in the message.
    const char* value;
    const char* error;  // "" when read
  } cases[] = {
      {R"("2027-02-01T00:00:00.250Z")", ""},
      {R"("2028-02-29T23:59:59Z")", ""},
      {R"("2027-02-29T00:00:00Z")", R"(JSON: expires: "2027-02-29T00:00:00Z" is not a UTC time like 2027-02-01T00:00:00Z)"},
      {R"("2027-02-01T00:00:00+03:00")", R"(JSON: expires: "2027-02-01T00:00:00+03:00" is not a UTC time like 2027-02-01T00:00:00Z)"},
      {R"("2027-02-01")", R"(JSON: expires: "2027-02-01" is not a UTC time like 2027-02-01T00:00:00Z)"},
      {R"("2027\u001b[2J-02-01T00:00:00Z")", R"(JSON: expires: "2027\u{1b}[2J-02-01T00:00:00Z" is not a UTC time like 2027-02-01T00:00:00Z)"},
      {"1800000000", "JSON: expires: expected a string, found an unsigned integer"},
  };
  const std::string text = sample().write();
  for (const Case& c : cases) {
    std::string doc = text;
    // The first "files" in the text is the top-level key, so the new key lands where write() would
    // have put it.
    doc.insert(doc.find(R"("files")"), std::string(R"("expires":)") + c.value + ",");
    auto read = Release::read(doc);
    // A successful read counts as the empty string, which lets one comparison serve both outcomes.
    EXPECT_EQ(read ? "" : read.error().text(), c.error) << c.value;
  }
}

TEST(Freshness, RefusesOnlyPastTheExpiry) {
  const auto end = std::chrono::sys_days{std::chrono::year{2027} / 2 / 1};
  // An empty expiry sets no limit.
  EXPECT_TRUE(check_fresh("", end));
  // The pair marks the boundary: one second before the expiry still passes, and the very moment of
  // the expiry is already refused.
  EXPECT_TRUE(check_fresh("2027-02-01T00:00:00Z", end - std::chrono::seconds(1)));
  auto refused = check_fresh("2027-02-01T00:00:00Z", end);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Подпись выпуска устарела: она действовала до 1 февраля 2027");
  // 25 hours and 700 ms after midnight on 1 February is 01:00:00.7 on the 2nd; the fraction is
  // dropped, not rounded up.
  EXPECT_EQ(utc_text(end + std::chrono::hours(25) + std::chrono::milliseconds(700)), "2027-02-02T01:00:00Z");
  // This moment is 3600 seconds before the epoch. The day has to be rounded down, because cutting
  // a negative count towards zero would give 1 January 1970.
  EXPECT_EQ(russian_date(*utc_seconds("1969-12-31T23:00:00Z")), "31 декабря 1969");
}

TEST(Release, ReadIgnoresUnknownKeysAtEveryLevel) {
  auto r = Release::read(R"({"x":1,"platform":"windows","channel":"stable","version":"1.2.3","title":"",)"
                         R"("notes":"","files":[{"path":"voskelin.exe","extra":[1],"hash":"h","size":2,)"
                         R"("chunks":[{"size":2,"hash":"c","more":{}}],"objects":[{"hash":"o","size":2,"z":null}]}]})");
  // The object lists its hash before its size, so reading does not depend on the order in which
  // write() puts the keys.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->files.at(0).chunks.at(0), (Chunk{2, "c"}));
  EXPECT_EQ(r->files.at(0).objects.at(0), (Chunk{2, "o"}));
}

TEST(Release, ReadRefusesMalformedDocumentsNamingTheField) {
  std::string good = sample().write();
  // Inside this test the name hides the Hash helper above. It replaces the first occurrence only,
  // which decides what a case hits: {"size":6, is chunk 1, because chunks are written before
  // objects. The check on `at` reports a search text that the sample no longer contains; replace()
  // would then throw.
  auto edit = [](std::string text, std::string from, std::string to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Starts from the untouched sample each time; a case that needs two changes passes the result
  // through edit() again.
  auto with = [&](std::string from, std::string to) { return edit(good, from, to); };
  // Numbers sit just past the edge of their type: 18446744073709551616 is 2^64 and is reported as
  // fractional, 4294967296 is 2^32 and is reported as too large. Repeated keys win over wrong
  // types and absent fields: with "notes" given twice and a number for "platform", the message
  // names "notes". The replace(1, 21, "") cuts out exactly "platform":"windows", with its comma,
  // so the absent platform is reported before the null title.
  struct Case {
    std::string text;
    // Empty when the text is broken JSON and only the kind of error matters, not its wording.
    std::string error;
  } cases[] = {
      {with("\"platform\":\"windows\",", ""), "JSON: missing field \"platform\" in the document"},
      {with("\"channel\":\"stable\"", "\"channel\":\"stable\",\"channel\":\"beta\""),
       "JSON: duplicate key \"channel\" in the object at the top level"},
      {with("\"version\":\"1.2.3\"", "\"version\":123"),
       "JSON: version: expected a string, found an unsigned integer"},
      {with("\"size\":10}", "\"size\":-10}"),
       "JSON: files[0].size: expected an unsigned 64-bit integer, found a negative integer"},
      {with("\"size\":10}", "\"size\":10.5}"),
       "JSON: files[0].size: expected an unsigned 64-bit integer, found a fractional number"},
      {with("\"size\":10}", "\"size\":18446744073709551616}"),
       "JSON: files[0].size: expected an unsigned 64-bit integer, found a fractional number"},
      {with("{\"size\":6,", "{\"size\":4294967296,"),
       "JSON: files[0].chunks[1].size: 4294967296 is too large for an unsigned 32-bit integer"},
      {with("\"objects\":[{\"size\":4,", "\"objects\":[{\"size\":-4,"),
       "JSON: files[0].objects[0].size: expected an unsigned 32-bit integer, found a negative integer"},
      {with("\"files\":[", "\"files\":[7,"), "JSON: files[0]: expected an object, found an unsigned integer"},
      // Of several faults the first field in the order platform, channel, version, title, notes,
      // files (path, hash, chunks, objects, size; size, hash) decides, wherever it stands; the
      // first wrong element of a list decides; a syntax error anywhere comes before them all.
      {with("\"platform\":\"windows\",", "") + "x", ""},
      {with("\"platform\":\"windows\",\"channel\":\"stable\",", "\"files\":[1],\"platform\":7,"),
       "JSON: duplicate key \"files\" in the object at the top level"},
      {with("\"platform\":\"windows\",", "\"files\":[],\"notes\":1,\"platform\":2,"),
       "JSON: duplicate key \"notes\" in the object at the top level"},
      {with("\"platform\":\"windows\",", "\"other\":{\"platform\":1},").replace(0, 1, "{\"files\":1,"),
       "JSON: duplicate key \"files\" in the object at the top level"},
      {with("\"notes\":\"notes\",", "").replace(1, 0, "\"title\":[],"),
       "JSON: duplicate key \"title\" in the object at the top level"},
      {with("\"title\":\"Большое обновление\",", "\"title\":null,").replace(1, 21, ""),
       "JSON: missing field \"platform\" in the document"},
      {edit(with("\"size\":10}", "\"size\":\"10\"}"), "\"path\":\"voskelin.exe\",", ""),
       "JSON: missing field \"path\" in files[0]"},
      {edit(with("{\"size\":6,", "{\"size\":-6,"), "\"objects\"", "\"objectz\""),
       "JSON: files[0].chunks[1].size: expected an unsigned 32-bit integer, found a negative integer"},
      {with("{\"size\":4,\"hash\"", "{\"hash\":1,\"size\":true,\"hash2\""),
       "JSON: files[0].chunks[0].size: expected an unsigned 32-bit integer, found a boolean"},
      {with("{\"size\":6,\"hash\":", "{\"size\":6,\"hash\":[{}],\"x\":"),
       "JSON: files[0].chunks[1].hash: expected a string, found an array"},
      {with("\"chunks\":[", "\"chunks\":[{},"), "JSON: missing field \"size\" in files[0].chunks[0]"},
      {with("\"files\":[", "\"files\":[{\"path\":1,\"chunks\":{}},"),
       "JSON: files[0].path: expected a string, found an unsigned integer"},
      {with("\"objects\":[]", "\"objects\":[\"o\"]"), "JSON: files[1].objects[0]: expected an object, found a string"},
      {with("\"files\":[", "\"files\":{\"a\":[") + "}", "JSON: files: expected an array, found an object"},
      {with("\"size\":10}", "\"size\":10,\"patches\":{}}"),
       "JSON: files[0].patches: expected an array, found an object"},
      {with("\"size\":10}", "\"size\":10,\"patches\":[{\"from\":\"f\",\"size\":-1,\"hash\":\"h\"}]}"),
       "JSON: files[0].patches[0].size: expected an unsigned 64-bit integer, found a negative integer"},
      {with("\"size\":10}", "\"size\":10,\"patches\":[{\"from\":\"f\",\"size\":1,\"hash\":\"h\"},{\"size\":1,\"from\":2}]}"),
       "JSON: files[0].patches[1].from: expected a string, found an unsigned integer"},
      {with("\"size\":10}", "\"size\":10,\"patches\":[{\"from\":\"f\",\"size\":1}]}"),
       "JSON: missing field \"hash\" in files[0].patches[0]"},
      // A chunk's entry knows no "from": it is an unknown key there, and a patch's size may pass
      // 32 bits.
      {with("{\"size\":4,", "{\"from\":1,\"size\":4294967296,"),
       "JSON: files[0].chunks[0].size: 4294967296 is too large for an unsigned 32-bit integer"},
      {"[" + good + "]", "JSON: the document: expected an object, found an array"},
      {"\"text\"", "JSON: the document: expected an object, found a string"},
      {good + " x", ""},
  };
  for (const auto& c : cases) {
    auto r = Release::read(c.text);
    ASSERT_FALSE(r) << c.text;
    if (c.error.empty()) {
      // Shows that a syntax error is reported as such even when a field is absent as well, as in
      // the case that drops the platform and appends an x.
      EXPECT_TRUE(r.error().text().starts_with("JSON: ")) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // White space after the document is accepted, while the stray x in the table is not.
  EXPECT_TRUE(Release::read(good + " \n\t"));
  EXPECT_FALSE(Release::read("[]"));
}

TEST(Release, ReadKeepsTheStrictJsonRulesWithTheirMessages) {
  for (const auto& c : test::strict_json_cases()) {
    if (c.error.empty()) continue;  // JSON, but not a release document
    // The message has to equal the one in the shared table, so no complaint about the shape of the
    // document may come ahead of the parser's own.
    auto r = Release::read(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}

// A key given twice in one object is refused at every level, whether the document names it or
// not; keys of the same letters in another case are other keys.
TEST(Release, RepeatedKeysAreRefusedAtEveryLevel) {
  const std::string good = sample().write();
  // Takes the first occurrence, so "path": is the one in files[0] and {"size":6, the second chunk,
  // which is where the messages point.
  auto with = [&](std::string from, std::string to) {
    std::string text = good;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // A repeat is refused even when both values are equal, as with size 6 twice, and when the object
  // sits inside an unknown key, as with y in files[0].x.
  struct Case {
    std::string text;
    std::string error;  // empty: read as the sample
  } cases[] = {
      {with("\"path\":\"voskelin.exe\"", "\"path\":\"voskelin.exe\",\"path\":\"x\""),
       "JSON: duplicate key \"path\" in the object at files[0]"},
      {with("{\"size\":6,", "{\"size\":6,\"size\":6,"),
       "JSON: duplicate key \"size\" in the object at files[0].chunks[1]"},
      {with("\"version\":", "\"x\":1,\"x\":[],\"version\":"), "JSON: duplicate key \"x\" in the object at the top level"},
      {with("\"path\":", "\"x\":{\"y\":1,\"y\":2},\"path\":"), "JSON: duplicate key \"y\" in the object at files[0].x"},
      {with("\"path\":", "\"x\":{\"y\":1},\"x\":0,\"path\":"), "JSON: duplicate key \"x\" in the object at files[0]"},
      {with("{\"size\":6,", "{\"Size\":0,\"size\":6,"), ""},
  };
  for (const auto& c : cases) {
    auto r = Release::read(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      // Equality with the sample shows that "Size":0 was ignored as an unknown key and did not
      // overwrite the size of 6.
      EXPECT_EQ(*r, sample()) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// A million unknown keys at every level, each kept to refuse its repeat, stay within four times
// the document.
TEST(Release, ReadingUnknownKeysTakesAtMostFourTimesTheDocument) {
  if (!test::limits_work()) GTEST_SKIP() << "address-space limits do not work under the sanitizer";
  // Yields text such as "c0":0,"c1":0, with a comma at the end, so it can go in front of an
  // existing key. The counter keeps the names unique, since a repeat would be refused before
  // memory came into play.
  auto keys = [](char level, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += fmt::format("\"{}{}\":0,", level, i);
    return out;
  };
  std::string text = sample().write();
  // The + 1 steps over the brace, into the second chunk of the game. The generated names contain
  // none of the texts searched for, so the next insertion still finds its place.
  text.insert(text.find("{\"size\":6,") + 1, keys('c', 300'000));
  text.insert(text.find("\"path\":") , keys('a', 300'000));
  // Just inside the opening brace of the document; 300,000 + 300,000 + 400,000 make the million.
  text.insert(1, keys('d', 400'000));
  // The limit is taken from the finished text, after all three insertions. The lambda answers with
  // words instead of asserting, so running out of memory (no outcome), a refusal and a wrong
  // result can be told apart afterwards.
  auto outcome = test::within_address_space(4 * text.size(), [&] {
    auto release = Release::read(text);
    if (!release) return release.error().text();
    return *release == sample() ? std::string("the sample") : std::string("another release");
  });
  ASSERT_TRUE(outcome) << "the read aborted";
  EXPECT_EQ(*outcome, "the sample");
}

// A document of `files` files of `chunks` chunks each, in objects of 8 chunks.
std::string large_document(std::size_t files, std::size_t chunks) {
  // Empty title and notes keep nearly the whole text in the lists of chunks, whose memory is what
  // is measured.
  Release r{"windows", "stable", "1.2.3", "", "", {}};
  for (std::size_t f = 0; f < files; ++f) {
    // The first file has to be the Windows executable, or validate() would find no game in the
    // release.
    Asset asset{f == 0 ? "voskelin.exe" : "data/" + std::to_string(f) + ".pak", kHash, {}, {}, 0};
    for (std::size_t c = 0; c < chunks; ++c) {
      // f * chunks + c is different for every chunk of the document, so no two hashes are equal
      // and a reader cannot save memory by sharing them.
      asset.chunks.push_back({262'144 + static_cast<std::uint32_t>(c), digest(std::to_string(f * chunks + c))});
      // Kept as a running sum, because validate() wants the file's size to equal that of its
      // chunks.
      asset.size += asset.chunks.back().size;
      // An object is closed at every eighth chunk and at the last one, so that a short group at
      // the end is not lost.
      if (c % 8 == 7 || c + 1 == chunks) {
        std::uint32_t object = 0;
        // c - c % 8 is the first chunk of the group. With 2,500 chunks the last c is 2499, 2499 %
        // 8 is 3, and the final object covers the four chunks from 2496 on.
        for (std::size_t k = c - c % 8; k <= c; ++k) object += asset.chunks[k].size;
        asset.objects.push_back({object, kHash});
      }
    }
    r.files.push_back(std::move(asset));
  }
  return r.write();
}

TEST(Release, ReadingAndValidatingTakesAtMostFourTimesTheDocument) {
  if (!test::limits_work()) GTEST_SKIP() << "address-space limits do not work in this build (the sanitizer, Windows)";
  const std::string text = large_document(40, 2'500);  // 100,000 chunks, some 11 MB
  auto outcome = test::within_address_space(4 * text.size(), [&] {
    auto release = Release::read(text);
    if (!release) return release.error().text();
    // Runs inside the limit as well, so whatever validate() builds for its checks counts together
    // with the release that was read.
    auto valid = release->validate("windows", "stable");
    // The number of files on success, so the single comparison below also reports a refusal in its
    // own words.
    return valid ? std::to_string(release->files.size()) : valid.error().text();
  });
  ASSERT_TRUE(outcome) << "the read aborted";
  EXPECT_EQ(*outcome, "40");
}

TEST(Release, ReadOfLongListsTakesMemoryForWhatIsThereNotForTheCount) {
  if (!test::limits_work()) GTEST_SKIP() << "address-space limits do not work in this build (the sanitizer, Windows)";
  std::string good = sample().write();
  // With every odd position turned into a comma this reads 0,0,0, and so on: 8,388,608 numbers.
  // The length is even, so the text ends in a comma and joins on to the element that already
  // stands in the list.
  std::string zeros(16 << 20, '0');
  for (std::size_t i = 1; i < zeros.size(); i += 2) zeros[i] = ',';
  struct Case {
    const char* name;
    std::string from;  // replaced in the sample by `to` followed by the numbers
    std::string to;
    // The very first number is already wrong, so the rest of the list must not cost memory in
    // proportion to its count.
    const char* error;
  } cases[] = {
      {"files", "\"files\":[", "\"files\":[", "JSON: files[0]: expected an object, found an unsigned integer"},
      {"chunks", "\"chunks\":[", "\"chunks\":[",
       "JSON: files[0].chunks[0]: expected an object, found an unsigned integer"},
  };
  for (const auto& c : cases) {
    std::string text = good;
    text.replace(text.find(c.from), c.from.size(), c.to + zeros);
    // About 32 bytes for each byte of text, or 64 for each number with its comma. Space set aside
    // for a full entry per number would soon use that up.
    auto outcome = test::within_address_space(32 * text.size(), [&] {
      auto release = Release::read(text);
      return release ? std::string("ok") : release.error().text();
    });
    ASSERT_TRUE(outcome) << c.name << ": the read aborted";
    EXPECT_EQ(*outcome, c.error) << c.name;
  }
}

TEST(Release, ValidSampleAndAcceptedOddities) {
  ASSERT_TRUE(sample().validate("windows", "stable"));
  Release r = sample();
  // Differs from the folder in the next path only in what follows the letter. Names are compared
  // as whole components without regard to case, so "Ä.pak" and the folder "ä" do not clash.
  r.files.push_back({"Ä.pak", kHash, {}, {}, 0});
  r.files.push_back({"ä/x.pak", kHash, {}, {}, 0});  // a different path, only a prefix alike
  // Spaces inside a name and dots in front are allowed; the refused paths further down have the
  // dot or space at the end of a component.
  r.files.push_back({"a b/.hidden/...x", kHash, {}, {}, 0});
  r.files.push_back({"data/x", kHash, {}, {}, 0});  // a folder shared by files, and
  r.files.push_back({"DATA/y", kHash, {}, {}, 0});  // named in other letters
  r.files.push_back({"data.x", kHash, {}, {}, 0});  // a name that merely begins alike
  r.files.push_back({"dat/x", kHash, {}, {}, 0});
  EXPECT_TRUE(r.validate("windows", "stable")) << r.validate("windows", "stable").error().text();
  Release beta = sample();
  // The document and the argument have to change together, since validate() compares the two.
  beta.channel = "beta";
  EXPECT_TRUE(beta.validate("windows", "beta"));
}

// Names that Windows cannot hold are refused in a release for Windows alone; the same release
// for Linux keeps them, and look-alikes that Windows does hold pass on both.
TEST(Release, WindowsNamesOnlyInReleasesForWindows) {
  // A reserved name counts in any case, in any folder and with any extension: "data/Nul.tar.gz" is
  // refused for the part before its first dot, and "AUX .txt/x" despite the space. More letters or
  // digits make it an ordinary name, as in CONSOLE or COM10.
  struct Case {
    std::string path;
    bool on_windows;
  } cases[] = {
      {"CON", false},          {"con.txt", false},     {"data/Nul.tar.gz", false}, {"AUX .txt/x", false},
      {"prn", false},          {"COM1", false},        {"lpt9.dat", false},       {"COM0", false},
      {"CONIN$", false},       {"conout$.log", false}, {"COM\u00b9", false},       {"lpt\u00b3.x", false},
      {"a<b", false},          {"a>b", false},         {"a\"b", false},           {"a|b", false},
      {"a?b", false},          {"a*b", false},         {"tab\tname", false},      {"bell\x07", false},
      {"CONSOLE", true},       {"COM10", true},        {"COM", true},             {"nul_x/y", true},
      {"xcon", true},          {"LPT\u00b4", true},     {".con", true},            {"Коn", true},
  };
  for (const auto& c : cases) {
    Release windows = sample();
    // Only the empty file is renamed, so the game stays in place and the path is all that can
    // fail.
    windows.files[1].path = c.path;
    auto checked = windows.validate("windows", "stable");
    // Some of these paths hold a tab or a bell character, hence the quoting in the message.
    EXPECT_EQ(checked.has_value(), c.on_windows) << debug_quoted(c.path);
    if (!checked) {
      EXPECT_EQ(checked.error().text(), "Недопустимый путь") << debug_quoted(c.path);
    }
    Release linux_release = windows;
    linux_release.platform = "linux";
    // The game's name depends on the platform. Without this the copy would be refused for having
    // no game, and the result would say nothing about the path.
    linux_release.files[0].path = *binary("linux");
    EXPECT_TRUE(linux_release.validate("linux", "stable")) << debug_quoted(c.path);
  }
}

TEST(Release, ValidateFailsWithTheFirstBrokenRule) {
  using Change = std::function<void(Release&)>;
  // Renames the empty second file, leaving the game intact.
  auto path = [](std::string p) -> Change { return [p](Release& r) { r.files[1].path = p; }; };
  // Changes the game, the one file of the sample that has chunks and objects.
  auto game = [](std::function<void(Asset&)> f) -> Change { return [f](Release& r) { f(r.files[0]); }; };
  // Sizes are matched by filling objects in order. With objects of 5 and 5, the chunk of 4 leaves
  // 1 free and the chunk of 6 would be torn; with the second object gone, the chunk of 6 has
  // nowhere to go. Hash messages depend on the defect: an object hash of 63 digits fails in the
  // hex decoding, one of 62 decodes but is too short, and one with a capital is reported with its
  // place in the document.
  struct Case {
    const char* name;
    Change change;
    std::string error;
  } cases[] = {
      {"other platform", [](Release& r) { r.platform = "linux"; }, "Не тот канал или платформа"},
      {"Stable", [](Release& r) { r.channel = "Stable"; }, "Не тот канал или платформа"},
      {"version 1.2", [](Release& r) { r.version = "1.2"; }, "Неизвестный формат версии"},
      {"version 1.2.3.4.5", [](Release& r) { r.version = "1.2.3.4.5"; }, "Неизвестный формат версии"},
      {"version v1.2.3", [](Release& r) { r.version = "v1.2.3"; }, "Некорректная версия"},
      {"version 1..3", [](Release& r) { r.version = "1..3"; }, "cannot parse integer from empty string"},
      {"Game/./data", path("Game/./data"), "Недопустимый путь"},
      {"a/../b", path("a/../b"), "Недопустимый путь"},
      {"trailing dot", path("data."), "Недопустимый путь"},
      {"three dots", path("..."), "Недопустимый путь"},
      {"trailing space", path("data /x"), "Недопустимый путь"},
      {"drive", path("C:/x"), "Недопустимый путь"},
      {"backslash", path("a\\b"), "Недопустимый путь"},
      {"absolute", path("/a"), "Недопустимый путь"},
      {"trailing slash", path("a/"), "Недопустимый путь"},
      {"double slash", path("a//b"), "Недопустимый путь"},
      {"empty", path(""), "Недопустимый путь"},
      {"NUL", path(std::string("a\0b", 3)), "Недопустимый путь"},
      {"case duplicate", [](Release& r) {
         // The two paths differ in case alone and would be one file where case is ignored. The
         // next two cases ask the same of letters outside ASCII.
         r.files[1].path = "Data/A.pak";
         r.files.push_back({"data/a.PAK", kHash, {}, {}, 0});
       }, "Недопустимый путь"},
      {"Unicode duplicate", [](Release& r) {
         r.files[1].path = "Ä.pak";
         r.files.push_back({"ä.pak", kHash, {}, {}, 0});
       }, "Недопустимый путь"},
      {"Cyrillic duplicate", [](Release& r) {
         r.files[1].path = "Игра.pak";
         r.files.push_back({"игра.pak", kHash, {}, {}, 0});
       }, "Недопустимый путь"},
      {"file, then a folder of that name", [](Release& r) {
         // "data" cannot be a file and the folder of "data/x" at once. Renaming the sample's
         // data/empty.pak also removes its own use of that folder, so the clash comes from the
         // added file.
         r.files[1].path = "data";
         r.files.push_back({"data/x", kHash, {}, {}, 0});
       }, "Недопустимый путь"},
      {"folder, then a file of that name", [](Release& r) {
         // The reverse order, which needs the folders of earlier paths to be remembered:
         // "data/x/y" makes both "data" and "data/x" folders.
         r.files[1].path = "data/x/y";
         r.files.push_back({"data/x", kHash, {}, {}, 0});
       }, "Недопустимый путь"},
      {"file, then a folder of that name in capitals", [](Release& r) {
         r.files[1].path = "data";
         r.files.push_back({"DATA/x", kHash, {}, {}, 0});
       }, "Недопустимый путь"},
      {"Cyrillic folder, then a file", [](Release& r) {
         // Combines the previous cases: a nested folder, matched without regard to case in
         // Cyrillic.
         r.files[1].path = "Игра/Уровни/1.pak";
         r.files.push_back({"игра/уровни", kHash, {}, {}, 0});
       }, "Недопустимый путь"},
      {"object size 0", game([](Asset& a) { a.objects[0].size = 0; }), "Некорректный объект"},
      {"object size 17825793", game([](Asset& a) {
         // The chunks still add up to 10, so the object's size has to be judged before the chunks
         // are fitted into it; otherwise the complaint would be about too few blocks.
         a.objects = {{17'825'793, kHash}};
       }), "Некорректный объект"},
      {"object hash 63 digits", game([](Asset& a) { edit(a.objects[1].hash, [](std::string& t) { t.pop_back(); }); }), "Odd number of digits"},
      {"object hash 62 digits", game([](Asset& a) { edit(a.objects[1].hash, [](std::string& t) { t.resize(62); }); }), "Некорректный объект"},
      {"object hash not hex", game([](Asset& a) { edit(a.objects[0].hash, [](std::string& t) { t[5] = 'g'; }); }),
       "Invalid character 'g' at position 5"},
      {"chunks without objects", game([](Asset& a) { a.objects.clear(); }), "Не все блоки доступны"},
      {"objects without chunks", game([](Asset& a) { a.chunks.clear(); }), "Не хватает блоков"},
      {"chunk crosses object", game([](Asset& a) { a.objects = {{5, kHash}, {5, kHash}}; }), "Разрыв блока"},
      {"chunks left over", game([](Asset& a) { a.objects.pop_back(); }), "Не все блоки доступны"},
      {"asset hash short", game([](Asset& a) { edit(a.hash, [](std::string& t) { t.resize(62); }); }), "Некорректный список блоков"},
      {"asset hash odd", game([](Asset& a) { edit(a.hash, [](std::string& t) { t.pop_back(); }); }), "Odd number of digits"},
      {"chunk size 0", game([](Asset& a) { a.chunks.insert(a.chunks.begin() + 1, Chunk{0, kHash}); }),
       "Некорректный список блоков"},
      {"chunk size 1048577", game([](Asset& a) {
         // Chunk, object and file size are changed together, so the sums agree and only the
         // chunk's own size is left to refuse.
         a.chunks = {{1'048'577, kHash}};
         a.objects = {{1'048'577, kHash}};
         a.size = 1'048'577;
       }), "Некорректный список блоков"},
      {"chunk hash 63 characters", game([](Asset& a) { edit(a.chunks[0].hash, [](std::string& t) { t.pop_back(); }); }), "Некорректный список блоков"},
      {"size differs", game([](Asset& a) { a.size = 11; }), "Некорректный список блоков"},
      // No computed digest can ever equal a hash written otherwise than in lowercase.
      {"asset hash in capitals", game([](Asset& a) { edit(a.hash, [](std::string& t) { t[63] = 'A'; }); }),
       "Некорректный список блоков: files[0].hash: not 64 lowercase hexadecimal digits"},
      {"object hash in capitals", game([](Asset& a) { edit(a.objects[1].hash, [](std::string& t) { t[0] = 'F'; }); }),
       "Некорректный объект: files[0].objects[1].hash: not 64 lowercase hexadecimal digits"},
      {"chunk hash not hex", game([](Asset& a) { a.chunks[1].hash = std::string(64, 'g'); }),
       "Некорректный список блоков: files[0].chunks[1].hash: not 64 lowercase hexadecimal digits"},
      {"chunk hash in capitals, second file", [](Release& r) {
         // A copy of the game gives the second file chunks to spoil, and shows that the index in
         // the message follows the file.
         r.files[1] = r.files[0];
         // Needed because two equal paths would be refused as a duplicate.
         r.files[1].path = "data/copy.exe";
         edit(r.files[1].chunks[0].hash, [](std::string& t) { t[10] = 'B'; });
       }, "Некорректный список блоков: files[1].chunks[0].hash: not 64 lowercase hexadecimal digits"},
      {"empty file's hash in capitals", [](Release& r) {
         edit(r.files[1].hash, [](std::string& t) {
           // toupper() is undefined for negative values, hence the cast through unsigned char.
           for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         });
       }, "Некорректный список блоков: files[1].hash: not 64 lowercase hexadecimal digits"},
      {"no game", [](Release& r) { r.files.erase(r.files.begin()); }, "В выпуске нет игры"},
      {"empty game", [](Release& r) {
         // A game without content counts as no game at all. The new entry also drops the patches
         // added below, so no patch rule can interfere.
         r.files[0] = {"voskelin.exe", kHash, {}, {}, 0};
       }, "В выпуске нет игры"},
      {"game in a folder", [](Release& r) { r.files[0].path = "bin/voskelin.exe"; }, "В выпуске нет игры"},
      {"patch from in capitals", game([](Asset& a) { edit(a.patches[0].from, [](std::string& t) { t[3] = 'C'; }); }),
       "Некорректный патч: files[0].patches[0].from: not 64 lowercase hexadecimal digits"},
      {"patch hash short", game([](Asset& a) { edit(a.patches[1].hash, [](std::string& t) { t.pop_back(); }); }),
       "Некорректный патч: files[0].patches[1].hash: not 64 lowercase hexadecimal digits"},
      {"patch size 0", game([](Asset& a) { a.patches[1].size = 0; }), "Некорректный патч: files[0].patches[1].size: 0"},
      {"patch from the file itself", game([](Asset& a) { a.patches[1].from = a.hash; }),
       "Некорректный патч: files[0].patches[1].from: the file itself"},
      {"patch from repeated", game([](Asset& a) { a.patches[1].from = a.patches[0].from; }),
       "Некорректный патч: files[0].patches[1].from: repeated"},
      {"17 patches", game([](Asset& a) {
         while (a.patches.size() < 17) a.patches.push_back({digest(std::to_string(a.patches.size())), 1, kHash});
       }), "Некорректный патч: files[0].patches: more than 16 patches"},
  };
  for (const auto& c : cases) {
    // A fresh sample for each case, so that changes do not pile up.
    Release r = sample();
    // Two patches of the game, valid as they stand.
    r.files[0].patches = {{digest(std::string_view("a")), 3, kHash}, {digest(std::string_view("b")), 9, kHash}};
    // Proves the starting point valid with its patches, so a refusal after the change can only
    // come from the change.
    ASSERT_TRUE(r.validate("windows", "stable")) << c.name;
    c.change(r);
    // Every case breaks exactly one rule of a document that is valid without the change.
    auto valid = r.validate("windows", "stable");
    ASSERT_FALSE(valid) << c.name;
    EXPECT_EQ(valid.error().text(), c.error) << c.name;
  }
}

TEST(Release, UnknownPlatformHasNoGame) {
  Release r = sample();
  // The document and the argument agree on "freebsd", so the platform check passes. The refusal
  // comes later, because binary() names no executable for it that the files could contain.
  r.platform = "freebsd";
  EXPECT_EQ(r.validate("freebsd", "stable").error().text(), "В выпуске нет игры");
}

}  // namespace
}  // namespace vk
