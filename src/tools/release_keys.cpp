// voskelin-release keygen, sign, resign and verify: the publisher's signing key and signed documents.
#include <fmt/format.h>

#include <chrono>
#include <iostream>

#include "base/hex.h"
#include "lib/feed.h"
#include "lib/freshness.h"
#include "os/file.h"
#include "os/path_text.h"
#include "os/whole_file.h"
#include "tools/release_tool.h"

namespace vk::tool {

Result<ed25519::SecretKey> read_secret_key(const std::filesystem::path& path) {
  auto text = os::read_file(path);
  if (!text) return fail("Не удалось прочитать секретный ключ", text.error());
  std::string_view digits = *text;
  if (digits.ends_with('\n')) digits.remove_suffix(1);
  if (digits.ends_with('\r')) digits.remove_suffix(1);
  // The decoder's messages quote the offending character: keep the key's digits out of them.
  auto bytes = hex::decode(digits);
  if (!bytes || bytes->size() != 64) {
    return fail("Секретный ключ " + os::path_text(path) + " не из 128 шестнадцатеричных цифр");
  }
  auto key = ed25519::secret_key(*bytes);
  std::fill(bytes->begin(), bytes->end(), std::uint8_t{0});
  std::fill(text->begin(), text->end(), '\0');
  if (!key) return fail("Секретный ключ " + os::path_text(path) + " повреждён", key.error());
  return key;
}

namespace {

// Refuses a path that already names a file, a link or anything else: keygen replaces nothing.
Result<void> check_absent(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail("Не удалось проверить " + os::path_text(path) + ": " + ec.message());
  if (std::filesystem::exists(status)) return fail("Файл " + os::path_text(path) + " уже есть: ключ ничего не заменяет");
  return {};
}

int keygen(const Args& args) {
  std::filesystem::path out = os::to_path(*args.get("out"));
  const std::optional<std::filesystem::path> public_out = args.get("public-out").transform([](const std::string& text) { return os::to_path(text); });
  // Checked before the key is made, so that a refused run leaves both files as they were.
  for (const auto& path : {std::optional(out), public_out}) {
    if (!path) continue;
    if (auto absent = check_absent(*path); !absent) return report(absent.error().text());
  }
  auto pair = ed25519::generate();
  if (!pair) return report(pair.error().text());
  std::string text = hex::encode(pair->second) + "\n";
  auto written = os::create_private(out, text);
  std::fill(text.begin(), text.end(), '\0');
  pair->second.fill(0);
  if (!written) return report(written.error().text());
  const std::string public_line = hex::encode(pair->first) + "\n";
  if (public_out) {
    // Checked again: the same path as --out now names the secret key, which must stay.
    auto absent = check_absent(*public_out);
    auto saved = absent ? os::save(*public_out, public_line) : Result<void>(std::unexpected(absent.error()));
    if (!saved) return report(fmt::format("{} (секретный ключ записан в {})", saved.error().text(), os::path_text(out)));
  }
  std::cout << public_line;
  return kOk;
}

int key(const Args& args) {
  auto secret = read_secret_key(os::to_path(args.positional[0]));
  if (!secret) return report(secret.error().text());
  const ed25519::PublicKey public_key = ed25519::public_of(*secret);
  secret->fill(0);
  std::cout << hex::encode(public_key) << '\n';
  return kOk;
}

// The platform and channel a launcher would ask for under OUT's name ("beta-linux.signed"), or
// the document's own for a file of another name.
std::pair<std::string, std::string> target_of(const std::filesystem::path& out, const Release& release) {
  const std::string name = os::path_text(out.filename());
  for (std::string channel : {"stable", "beta"}) {
    std::string prefix = channel + "-";
    if (name.starts_with(prefix) && name.ends_with(".signed") && name.size() > prefix.size() + 7) {
      return {name.substr(prefix.size(), name.size() - prefix.size() - 7), channel};
    }
  }
  return {release.platform, release.channel};
}

int sign(const Args& args) {
  auto key = read_secret_key(os::to_path(*args.get("key")));
  if (!key) return report(key.error().text());
  const std::filesystem::path in = os::to_path(args.positional[0]);
  const std::filesystem::path out = os::to_path(args.positional[1]);
  auto bytes = os::read_file(in);
  if (!bytes) return report(bytes.error().text());
  auto release = Release::read(*bytes);
  if (!release) return report(os::path_text(in) + " не документ выпуска: " + release.error().text());
  auto expires = expiry_of(args);
  if (!expires) return report(expires.error().text());
  // Without --expires the bytes of IN are signed as they are.
  if (args.has("expires")) {
    release->expires = *expires;
    *bytes = release->write();
  }
  auto [platform, channel] = target_of(out, *release);
  auto body = signed_for_launchers(*key, *bytes, platform, channel);
  const ed25519::PublicKey public_key = ed25519::public_of(*key);
  key->fill(0);
  if (!body) return report(body.error().text());
  const std::filesystem::path folder = out.has_parent_path() ? out.parent_path() : ".";
  auto lock = lock_publication(folder);
  if (!lock) return report(lock.error().text());
  const Replacing replacing{args.has("allow-older"), args.has("new-key")};
  if (auto checked = check_replaceable(out, public_key, release->version, replacing); !checked) {
    return report(checked.error().text());
  }
  if (auto kept = keep_in_history(history_path(folder, channel, platform, release->version), *body); !kept) {
    return report(kept.error().text());
  }
  if (auto saved = os::save(out, *body); !saved) return report(saved.error().text());
  return kOk;
}

int resign(const Args& args) {
  auto key = read_secret_key(os::to_path(*args.get("key")));
  if (!key) return report(key.error().text());
  auto expires = expiry_of(args);
  if (!expires) {
    key->fill(0);
    return report(expires.error().text());
  }
  const std::filesystem::path path = os::to_path(args.positional[0]);
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  auto lock = lock_publication(folder);
  if (!lock) return report(lock.error().text());
  auto body = os::read_file(path, kMaxSignedDocument);
  if (!body) return report(body.error().text());
  const ed25519::PublicKey public_key = ed25519::public_of(*key);
  auto release = Release::read(std::string_view(*body).substr(std::min(body->size(), kSignatureSize)));
  if (!release) return report(os::path_text(path) + " не подписанный документ выпуска: " + release.error().text());
  // Only the key that signed it re-signs it: another key is a new key, published with --new-key.
  const Replacing replacing{false, false};
  if (auto checked = check_replaceable(path, public_key, release->version, replacing); !checked) {
    key->fill(0);
    return report(checked.error().text());
  }
  release->expires = *expires;
  auto [platform, channel] = target_of(path, *release);
  auto signed_body = signed_for_launchers(*key, release->write(), platform, channel);
  key->fill(0);
  if (!signed_body) return report(signed_body.error().text());
  if (auto saved = os::save(path, *signed_body); !saved) return report(saved.error().text());
  return kOk;
}

// The public key of --key, or the error with what the option takes.
Result<ed25519::PublicKey> public_key_of(const std::string& text) {
  auto key = release_key(text);
  if (key) return key;
  const std::string hint = "--key: нужны 64 шестнадцатеричные цифры, которые вывел keygen";
  std::error_code ec;
  if (std::filesystem::is_regular_file(os::to_path(text), ec)) {
    return fail(fmt::format("{}, а не файл: --key \"$(cat {})\"", hint, text));
  }
  return std::unexpected(with_hint(key.error(), hint));
}

// Why `body` is refused, with what to do instead where the publisher can tell.
Error explained(const Error& error, const std::string& path, std::string_view body, const std::string& platform,
                const std::string& channel) {
  if (Release::read(body)) {
    return Error(error.message(), Error(fmt::format("{} не подписан; проверьте его командой voskelin-release validate "
                                                    "--platform {} --channel {} {} и подпишите",
                                                    path, platform, channel, path)));
  }
  if (error.message() == "Не тот канал или платформа" && check_target(platform, channel)) {
    if (auto release = Release::read(body.substr(std::min(body.size(), kSignatureSize)))) {
      return with_hint(error, fmt::format("документ для --platform {} --channel {}", release->platform,
                                          release->channel));
    }
  }
  return error;
}

int verify(const Args& args) {
  const std::string platform = *args.get("platform");
  const std::string channel = *args.get("channel");
  if (auto target = check_target(platform, channel); !target) return report(target.error().text());
  auto key = public_key_of(*args.get("key"));
  if (!key) return report(key.error().text());
  const std::string& path = args.positional[0];
  auto file = os::File::open(os::to_path(path), os::File::Mode::read);
  if (!file) return report(file.error().text());
  // Read exactly as much as the launcher would read of a served document.
  std::string body(kMaxSignedDocument, '\0');
  std::size_t size = 0;
  while (size < body.size()) {
    auto n = file->read(std::span(reinterpret_cast<std::uint8_t*>(body.data()) + size, body.size() - size));
    if (!n) return report(n.error().text());
    if (*n == 0) break;
    size += *n;
  }
  body.resize(size);
  auto release = open_signed(*key, body, platform, channel);
  if (!release) return report(explained(release.error(), path, body, platform, channel).text());
  if (auto fresh = check_fresh(release->expires, std::chrono::system_clock::now()); !fresh) {
    return report(with_hint(fresh.error(), "подпишите его заново: voskelin-release resign --expires").text());
  }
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
        "control. The public key is printed on stdout as 64 hexadecimal digits, and written to\n"
        "PUBLIC_FILE with --public-out (refused before anything is made when PUBLIC_FILE exists):\n"
        "build the launcher with it as VOSKELIN_RELEASE_KEY. key prints it again later.",
    .options = {{"out", "FILE", true, "the secret key file to create"},
                {"public-out", "PUBLIC_FILE", false, "also write the public key to this new file"}},
    .operands = {},
    .example = "voskelin-release keygen --out release.key --public-out release.pub",
    .run = keygen,
};

const Command kKey = {
    .name = "key",
    .summary = "print the public key of a secret key file",
    .description =
        "Prints the public key of the secret key in FILE on stdout, as keygen printed it: 64\n"
        "hexadecimal digits, the VOSKELIN_RELEASE_KEY of the launchers that accept what this key\n"
        "signs. The secret key itself is never printed.",
    .options = {},
    .operands = {{"FILE", "the secret key file written by keygen"}},
    .example = "voskelin-release key release.key",
    .run = key,
};

const Command kSign = {
    .name = "sign",
    .summary = "sign a document: its signature, then its bytes",
    .description =
        "Writes OUT: the 64-byte Ed25519 signature of IN followed by IN's bytes, the form the\n"
        "launcher reads. publish signs by itself; sign is for a document built with catalog. The\n"
        "signed document is read back as a launcher reads it (its size, the signature, the release\n"
        "for the channel and platform that OUT's name gives, e.g. beta-linux.signed) and written\n"
        "only when a launcher would accept it. As with publish, a version lower than OUT's is\n"
        "refused unless --allow-older is given, an OUT signed with another key unless --new-key is\n"
        "given, and OUT's folder is locked while it runs. With --expires the document is written\n"
        "anew with that \"expires\" before it is signed.",
    .options = {{"key", "FILE", true, "the secret key file written by keygen"},
                kExpires,
                {"allow-older", "", false, "replace OUT even when it holds a higher version"},
                {"new-key", "", false, "replace an OUT signed with another key (launchers built for the new one)"}},
    .operands = {{"IN", "the release document to sign"}, {"OUT", "the signed file to write (replaced whole)"}},
    .example = "voskelin-release sign --key release.key beta.json pub/beta-linux.signed",
    .run = sign,
};

const Command kResign = {
    .name = "resign",
    .summary = "sign a published document again with a new expiry, nothing else changed",
    .description =
        "Reads DOCUMENT, a signed document of this key, sets its \"expires\" and signs it again in\n"
        "place: the same release, files and version, so no object changes and launchers that hold\n"
        "it take it again. Run it on a schedule, well before the old expiry, and upload DOCUMENT\n"
        "again. The folder is locked while it runs.",
    .options = {{"key", "FILE", true, "the secret key file that signed DOCUMENT"},
                {"expires", "DAYS|DATE", true,
                 "the signature holds for DAYS days from now, or until DATE (2027-02-01T00:00:00Z)"}},
    .operands = {{"DOCUMENT", "the signed document, e.g. pub/stable-linux.signed"}},
    .example =
        "voskelin-release resign --key release.key --expires 30 \\\n"
        "      pub/stable-linux.signed",
    .run = resign,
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
