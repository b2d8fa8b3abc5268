// The signed launcher manifest: every check of `verified`, in its order, on signed and unsigned
// files.
#include "self_update/manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/signing.h"

namespace vk::self_update {
namespace {

// Parentheses matter here: they make 64 copies of 'a', the hexadecimal digits of a 32-byte digest,
// where braces would make a string of two characters.
const std::string kDigest(64, 'a');

// The archives argument goes in as raw JSON and nothing is escaped, so a case can pass a number, a
// second system or a short digest as easily as a good object.
std::string manifest(std::string_view archives, std::string_view version = "0.2.0",
                     std::string_view kind = "voskelin-launcher-v1") {
  return "{\"kind\":\"" + std::string(kind) + "\",\"version\":\"" + std::string(version) + "\",\"archives\":" +
         std::string(archives) + "}";
}

std::string archives(std::string_view linux_digest) { return "{\"linux\":\"" + std::string(linux_digest) + "\"}"; }

TEST(Verified, ChecksSizeSignatureFieldsAndDigestInThisOrder) {
  const test::TestKey key = test::make_key();
  const test::TestKey other = test::make_key();
  auto sign = [&](std::string_view json) { return test::sign_document(key, json); };
  // The largest file: the JSON padded with white space to 65,472 bytes.
  std::string largest = manifest(archives(kDigest));
  // White space after the closing brace is still valid JSON, so the file grows to the limit
  // without a change of meaning: 65,472 bytes and the 64 of the signature make 65,536.
  largest.resize(kMaxSigned - 64, ' ');
  // One space more gives 65,473 + 64 = 65,537 bytes, the smallest file over the limit.
  std::string too_large = largest + " ";

  struct Case {
    const char* name;
    std::string file;
    std::string error;  // empty: accepted
  };
  // Apart from the empty file and the one of the other key, the refused files are signed with the
  // right key, so a good signature does not excuse bad content. A digest for a system that was not
  // asked for is not held to 64 digits: "00" for windows passes. 62 digits decode to 31 bytes, one
  // too few, while 63 already fail in the decoding. The plain document has 137 characters, so
  // after one space the stray brace stands in column 139.
  const Case cases[] = {
      {"plain", sign(manifest(archives(kDigest))), ""},
      {"65,536 bytes", sign(largest), ""},
      {"upper-case digits", sign(manifest(archives(std::string(64, 'F')))), ""},
      {"other systems beside", sign(manifest("{\"windows\":\"00\",\"linux\":\"" + kDigest + "\"}")), ""},
      {"signature alone", sign(""), "Неверный размер подписи"},
      {"65,537 bytes", sign(too_large), "Неверный размер подписи"},
      {"empty file", "", "Неверный размер подписи"},
      {"other key", test::sign_document(other, manifest(archives(kDigest))),
       "Неверная подпись лаунчера: signature error: verification equation was not satisfied"},
      {"a fourth field", sign(manifest(archives(kDigest)).insert(1, "\"notes\":\"x\",")),
       "JSON: unknown field \"notes\" in the launcher manifest"},
      {"a field twice", sign(manifest(archives(kDigest)).insert(1, "\"version\":\"0.2.0\",")),
       "JSON: duplicate key \"version\" in the object at the top level"},
      {"missing archives", sign("{\"kind\":\"voskelin-launcher-v1\",\"version\":\"0.2.0\"}"),
       "JSON: missing field \"archives\" in the document"},
      {"text after the document", sign(manifest(archives(kDigest)) + " {}"),
       "JSON: parse error at line 1, column 139: syntax error while parsing value - unexpected '{'; expected end "
       "of input"},
      {"not an object", sign("[]"), "JSON: the document: expected an object, found an array"},
      {"unknown kind", sign(manifest(archives(kDigest), "0.2.0", "voskelin-launcher-v2")),
       "Неизвестный формат обновления"},
      {"bad version", sign(manifest(archives(kDigest), "0.2.x")), "Некорректная версия"},
      {"two-part version", sign(manifest(archives(kDigest), "0.2")), "Неизвестный формат версии"},
      {"no entry for this system", sign(manifest("{\"windows\":\"" + kDigest + "\"}")), "Нет версии для этой ОС"},
      {"62 digits", sign(manifest(archives(std::string(62, 'a')))), "Ошибка контрольной суммы"},
      {"63 digits", sign(manifest(archives(std::string(63, 'a')))), "Odd number of digits"},
      {"not hexadecimal", sign(manifest(archives(std::string(63, 'a') + "g"))),
       "Invalid character 'g' at position 63"},
      {"digest not a string", sign(manifest("{\"linux\":7}")), "JSON: \"archives.linux\" must be a string"},
  };
  for (const auto& c : cases) {
    auto result = verified(key.public_key, c.file, "linux");
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().text();
      EXPECT_EQ(result->version, "0.2.0") << c.name;
      // 64 counts hexadecimal digits: the manifest keeps the digest as text, not as its 32 decoded
      // bytes.
      EXPECT_EQ(result->archive("linux").size(), 64u) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text(), c.error) << c.name;
    }
  }
}

TEST(Verified, WrittenManifestReadsBack) {
  const test::TestKey key = test::make_key();
  Manifest manifest{"voskelin-launcher-v1", "1.2.3.4", {{"linux", kDigest}, {"windows", std::string(64, 'b')}}};
  std::string json = write(manifest);
  // Compared byte for byte, so the order of the fields and the absence of white space are fixed
  // too.
  EXPECT_EQ(json, "{\"kind\":\"voskelin-launcher-v1\",\"version\":\"1.2.3.4\",\"archives\":{\"linux\":\"" + kDigest +
                      "\",\"windows\":\"" + std::string(64, 'b') + "\"}}");
  // Asking for windows makes the second entry the one that is looked up; the table above asks for
  // linux throughout.
  auto read = verified(key.public_key, test::sign_document(key, json), "windows");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->archives, manifest.archives);
  EXPECT_EQ(archive_name("linux"), "voskelin-launcher-linux.zip");
}

}  // namespace
}  // namespace vk::self_update
