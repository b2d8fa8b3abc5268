// voskelin-release keygen, sign and verify: the publisher's signing key and signed documents.
#include <iostream>

#include "base/hex.h"
#include "lib/feed.h"
#include "os/file.h"
#include "os/whole_file.h"
#include "tools/release_tool.h"

namespace vk::tool {

Result<ed25519::SecretKey> read_secret_key(const std::filesystem::path& path) {
  auto text = os::read_file(path);
  if (!text) return fail("cannot read the secret key", text.error());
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

namespace {

int keygen(const Args& args) {
  std::filesystem::path out = *args.get("out");
  auto pair = ed25519::generate();
  if (!pair) return report(pair.error().text());
  std::string text = hex::encode(pair->second) + "\n";
  auto written = os::create_private(out, text);
  std::fill(text.begin(), text.end(), '\0');
  pair->second.fill(0);
  if (!written) return report(written.error().text());
  std::cout << hex::encode(pair->first) << '\n';
  return kOk;
}

int sign(const Args& args) {
  auto key = read_secret_key(*args.get("key"));
  if (!key) return report(key.error().text());
  const std::string& in = args.positional[0];
  const std::string& out = args.positional[1];
  auto bytes = os::read_file(in);
  if (!bytes) return report(bytes.error().text());
  auto signature = ed25519::sign(*key, *bytes);
  key->fill(0);
  std::string document(reinterpret_cast<const char*>(signature.data()), signature.size());
  document += *bytes;
  if (auto saved = os::save(out, document); !saved) {
    return report(saved.error().text());
  }
  return kOk;
}

int verify(const Args& args) {
  auto key = release_key(*args.get("key"));
  if (!key) return report(key.error().text());
  const std::string& path = args.positional[0];
  auto file = os::File::open(path, os::File::Mode::read);
  if (!file) return report(file.error().text());
  // Read exactly as much as the launcher would read of a served document.
  std::string body(kMaxSignedDocument + 1, '\0');
  std::size_t size = 0;
  while (size < body.size()) {
    auto n = file->read(std::span(reinterpret_cast<std::uint8_t*>(body.data()) + size, body.size() - size));
    if (!n) return report(n.error().text());
    if (*n == 0) break;
    size += *n;
  }
  body.resize(size);
  auto release = open_signed(*key, body, *args.get("platform"), *args.get("channel"));
  if (!release) return report(release.error().text());
  std::cout << "ok\n";
  return kOk;
}

}  // namespace

const Command kKeygen = {
    .name = "keygen",
    .summary = "make the release signing key: the secret key file, the public key on stdout",
    .description =
        "Makes a new Ed25519 key pair. The secret key goes to FILE, created with mode 0600 (an\n"
        "existing file is never replaced); keep it off the release server and out of version\n"
        "control. The public key is printed on stdout as 64 hexadecimal digits: build the launcher\n"
        "with it as VOSKELIN_RELEASE_KEY.",
    .options = {{"out", "FILE", true, "the secret key file to create"}},
    .operands = {},
    .example = "voskelin-release keygen --out release.key > release.pub",
    .run = keygen,
};

const Command kSign = {
    .name = "sign",
    .summary = "sign a document: its signature, then its bytes",
    .description =
        "Writes OUT: the 64-byte Ed25519 signature of IN followed by IN's bytes, the form the\n"
        "launcher reads. publish signs by itself; sign is for a document built with catalog.",
    .options = {{"key", "FILE", true, "the secret key file written by keygen"}},
    .operands = {{"IN", "the document to sign"}, {"OUT", "the signed file to write (replaced whole)"}},
    .example = "voskelin-release sign --key release.key stable.json pub/stable-linux.signed",
    .run = sign,
};

const Command kVerify = {
    .name = "verify",
    .summary = "check a signed release document as the launcher will",
    .description =
        "Checks FILE exactly as the launcher checks what the release server serves: the signature\n"
        "against the public key, then the document for the platform and channel. Prints \"ok\".",
    .options = {{"key", "PUBLIC_HEX", true, "the public key printed by keygen (64 hexadecimal digits)"},
                {"platform", "P", true, "linux, windows or mac"},
                {"channel", "C", true, "stable or beta"}},
    .operands = {{"FILE", "the signed document, e.g. pub/stable-linux.signed"}},
    .example =
        "voskelin-release verify --key \"$(cat release.pub)\" --platform linux \\\n"
        "      --channel stable pub/stable-linux.signed",
    .run = verify,
};

}  // namespace vk::tool
