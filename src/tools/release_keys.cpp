// voskelin-release keygen --out FILE, sign --key FILE IN OUT and
// verify --key PUBLIC_HEX --platform P --channel C FILE: the publisher's signing keys.
#include <iostream>

#include "base/hex.h"
#include "lib/feed.h"
#include "os/file.h"
#include "os/files.h"
#include "tools/release_tool.h"

namespace vk::tool {

Result<ed25519::SecretKey> read_secret_key(const std::filesystem::path& path) {
  auto text = os::read_file(path);
  if (!text) return fail("cannot read the secret key " + path.string(), text.error());
  std::string_view digits = *text;
  if (digits.ends_with('\n')) digits.remove_suffix(1);
  if (digits.ends_with('\r')) digits.remove_suffix(1);
  // The decoder's messages quote the offending character: keep the key's digits out of them.
  auto bytes = hex::decode(digits);
  if (!bytes || bytes->size() != 64) {
    return fail("the secret key " + path.string() + " is not 128 hexadecimal digits");
  }
  auto key = ed25519::secret_key(*bytes);
  std::fill(bytes->begin(), bytes->end(), std::uint8_t{0});
  std::fill(text->begin(), text->end(), '\0');
  if (!key) return fail("the secret key " + path.string() + " is damaged", key.error());
  return key;
}

int keygen_command(const std::vector<std::string>& words) {
  auto args = Args::parse(words, {"out"});
  if (!args || !args->positional.empty() || !args->get("out")) return usage("keygen --out FILE");
  std::filesystem::path out = *args->get("out");
  auto pair = ed25519::generate();
  if (!pair) return report(pair.error().text());
  std::string text = hex::encode(pair->second) + "\n";
  auto written = os::create_private(out, text);
  std::fill(text.begin(), text.end(), '\0');
  pair->second.fill(0);
  if (!written) return report("cannot create " + out.string() + ": " + written.error().text());
  std::cout << hex::encode(pair->first) << '\n';
  return kOk;
}

int sign_command(const std::vector<std::string>& words) {
  auto args = Args::parse(words, {"key"});
  if (!args || args->positional.size() != 2 || !args->get("key")) return usage("sign --key FILE IN OUT");
  auto key = read_secret_key(*args->get("key"));
  if (!key) return report(key.error().text());
  const std::string& in = args->positional[0];
  const std::string& out = args->positional[1];
  auto bytes = os::read_file(in);
  if (!bytes) return report("cannot read " + in + ": " + bytes.error().text());
  auto signature = ed25519::sign(*key, *bytes);
  key->fill(0);
  std::string document(reinterpret_cast<const char*>(signature.data()), signature.size());
  document += *bytes;
  if (auto saved = os::save(out, document); !saved) {
    return report("cannot write " + out + ": " + saved.error().text());
  }
  return kOk;
}

int verify_command(const std::vector<std::string>& words) {
  constexpr const char* kUsageText = "verify --key PUBLIC_HEX --platform P --channel C FILE";
  auto args = Args::parse(words, {"key", "platform", "channel"});
  if (!args || args->positional.size() != 1 || !args->get("key") || !args->get("platform") ||
      !args->get("channel")) {
    return usage(kUsageText);
  }
  auto key = release_key(*args->get("key"));
  if (!key) return report(key.error().text());
  const std::string& path = args->positional[0];
  auto file = os::File::open(path, os::File::Mode::read);
  if (!file) return report("cannot read " + path + ": " + file.error().text());
  // Read exactly as much as the launcher would read of a served document.
  std::string body(kMaxSignedDocument, '\0');
  std::size_t size = 0;
  while (size < body.size()) {
    auto n = file->read(std::span(reinterpret_cast<std::uint8_t*>(body.data()) + size, body.size() - size));
    if (!n) return report("cannot read " + path + ": " + n.error().text());
    if (*n == 0) break;
    size += *n;
  }
  body.resize(size);
  auto release = open_signed(*key, body, *args->get("platform"), *args->get("channel"));
  if (!release) return report(release.error().text());
  std::cout << "ok\n";
  return kOk;
}

}  // namespace vk::tool
