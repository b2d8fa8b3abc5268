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

// Takes the form keygen writes: 128 hexadecimal digits, that is 64 bytes, with at most one line
// ending. The other commands that sign, and `key`, get their secret through here, so a change of
// format must be made in keygen as well.
Result<ed25519::SecretKey> read_secret_key(const std::filesystem::path& path) {
  auto text = os::read_file(path);
  if (!text) return fail("Не удалось прочитать секретный ключ", text.error());
  std::string_view digits = *text;
  // The newline goes first, then the carriage return, so both "\n" and "\r\n" endings are
  // accepted. One ending is removed; a second blank line stays in and makes the text too long.
  // `digits` only views `text` and must not be used after that is overwritten.
  if (digits.ends_with('\n')) digits.remove_suffix(1);
  if (digits.ends_with('\r')) digits.remove_suffix(1);
  // The decoder's messages quote the offending character: keep the key's digits out of them.
  auto bytes = hex::decode(digits);
  if (!bytes || bytes->size() != 64) {
    return fail("Секретный ключ " + os::path_text(path) + " не из 128 шестнадцатеричных цифр");
  }
  // The result is tested only after both buffers are overwritten, so a key that proves damaged
  // passes through the two fills as well.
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
  // symlink_status looks at the link itself. A link whose target is missing therefore counts as
  // present, where status would report nothing there and let keygen go on.
  const auto status = std::filesystem::symlink_status(path, ec);
  // A missing path is the wanted outcome but may also be reported through `ec`, so that one code
  // is let through. Other failures refuse, because they leave it unknown whether something is
  // there.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail("Не удалось проверить " + os::path_text(path) + ": " + ec.message());
  if (std::filesystem::exists(status)) return fail("Файл " + os::path_text(path) + " уже есть: ключ ничего не заменяет");
  return {};
}

// Checks both paths, makes the pair, writes the secret file, then the optional public file, and
// prints the public key last. Once the secret file exists a later failure does not remove it, and
// the message says where it is.
int keygen(const Args& args) {
  std::filesystem::path out = os::to_path(*args.get("out"));
  // Without the option this stays empty, and both the loop below and the later write skip it.
  const std::optional<std::filesystem::path> public_out = args.get("public-out").transform([](const std::string& text) { return os::to_path(text); });
  // Checked before the key is made, so that a refused run leaves both files as they were.
  for (const auto& path : {std::optional(out), public_out}) {
    if (!path) continue;
    if (auto absent = check_absent(*path); !absent) return report(absent.error().text());
  }
  auto pair = ed25519::generate();
  if (!pair) return report(pair.error().text());
  // 64 bytes become 128 digits and a newline, 129 characters, which is what read_secret_key
  // accepts.
  std::string text = hex::encode(pair->second) + "\n";
  auto written = os::create_private(out, text);
  // The text and the key are overwritten before `written` is tested, so a failed write takes the
  // same path through them.
  std::fill(text.begin(), text.end(), '\0');
  pair->second.fill(0);
  if (!written) return report(written.error().text());
  const std::string public_line = hex::encode(pair->first) + "\n";
  if (public_out) {
    // Checked again: the same path as --out now names the secret key, which must stay.
    auto absent = check_absent(*public_out);
    // With the same path for --out and --public-out the first check passes twice, as nothing
    // exists yet; the second check then finds the secret file and refuses. Its error is turned
    // into a Result so that it shares the message below with a failed save.
    auto saved = absent ? os::save(*public_out, public_line) : Result<void>(std::unexpected(absent.error()));
    if (!saved) return report(fmt::format("{} (секретный ключ записан в {})", saved.error().text(), os::path_text(out)));
  }
  std::cout << public_line;
  return kOk;
}

// Recomputes the public key from the secret file, so a lost public key can be had again. The
// output has the same form as keygen's: the digits and a newline.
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
  // Only the last component counts, so the folder OUT lies in has no influence on the target.
  const std::string name = os::path_text(out.filename());
  for (std::string channel : {"stable", "beta"}) {
    std::string prefix = channel + "-";
    // 7 is the length of ".signed". For "beta-linux.signed", 17 characters, the platform is 17 - 5
    // - 7 = 5 characters from position 5: "linux". The strict comparison refuses an empty
    // platform: "beta-.signed" has 12 characters, not more than 12. The platform found is not
    // checked here.
    if (name.starts_with(prefix) && name.ends_with(".signed") && name.size() > prefix.size() + 7) {
      return {name.substr(prefix.size(), name.size() - prefix.size() - 7), channel};
    }
  }
  return {release.platform, release.channel};
}

// The body is signed and accepted before the folder is locked, so a bad key file, document or term
// leaves the folder untouched. Under the lock come the check against the present OUT, the history
// copy and the replacement, in that order.
int sign(const Args& args) {
  auto key = read_secret_key(os::to_path(*args.get("key")));
  if (!key) return report(key.error().text());
  const std::filesystem::path in = os::to_path(args.positional[0]);
  const std::filesystem::path out = os::to_path(args.positional[1]);
  auto bytes = os::read_file(in);
  if (!bytes) return report(bytes.error().text());
  // Parsed to refuse other files early and to learn the version, platform and channel. Unless a
  // term is given, what gets signed is still the text as read, not the parsed form written out
  // again.
  auto release = Release::read(*bytes);
  if (!release) return report(os::path_text(in) + " не документ выпуска: " + release.error().text());
  auto expires = expiry_of(args);
  if (!expires) return report(expires.error().text());
  // Without --expires the bytes of IN are signed as they are.
  if (args.has("expires")) {
    release->expires = *expires;
    *bytes = release->write();
  }
  // The pair holds the platform first, then the channel. Both are strings, so a swap would
  // compile. The file name wins over the document: a beta document going to stable-linux.signed is
  // tested as stable.
  auto [platform, channel] = target_of(out, *release);
  auto body = signed_for_launchers(*key, *bytes, platform, channel);
  const ed25519::PublicKey public_key = ed25519::public_of(*key);
  key->fill(0);
  if (!body) return report(body.error().text());
  // A bare file name has an empty parent path, so the current folder is named explicitly for the
  // lock and the history.
  const std::filesystem::path folder = out.has_parent_path() ? out.parent_path() : ".";
  auto lock = lock_publication(folder);
  if (!lock) return report(lock.error().text());
  const Replacing replacing{args.has("allow-older"), args.has("new-key")};
  // Asked under the lock, so that no other run holding it can put a different document there
  // between this answer and the save.
  if (auto checked = check_replaceable(out, public_key, release->version, replacing); !checked) {
    return report(checked.error().text());
  }
  // Filed under the channel and platform the document was tested for, and before OUT is replaced,
  // so a failure here leaves OUT as it was.
  if (auto kept = keep_in_history(history_path(folder, channel, platform, release->version), *body); !kept) {
    return report(kept.error().text());
  }
  if (auto saved = os::save(out, *body); !saved) return report(saved.error().text());
  return kOk;
}

// Input and output are the same file. The stored release is parsed, only its term is changed, and
// the result is signed again and saved in place.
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
  // Locked before the document is read, unlike in sign, because the same file is written back: a
  // publish in between would otherwise be overwritten with the older release.
  auto lock = lock_publication(folder);
  if (!lock) return report(lock.error().text());
  auto body = os::read_file(path, kMaxSignedDocument);
  if (!body) return report(body.error().text());
  const ed25519::PublicKey public_key = ed25519::public_of(*key);
  // Skips the signature to reach the document. substr throws when the start lies beyond the end,
  // so min limits it: a file of 10 bytes gives an empty view, which is then left to Release::read
  // to judge.
  auto release = Release::read(std::string_view(*body).substr(std::min(body->size(), kSignatureSize)));
  if (!release) return report(os::path_text(path) + " не подписанный документ выпуска: " + release.error().text());
  // Only the key that signed it re-signs it: another key is a new key, published with --new-key.
  const Replacing replacing{false, false};
  // The version comes from the very file it is compared with, so what matters here is the key. The
  // parsing above did not look at the signature; this must stay ahead of the new signing.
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
  // A usable key returns at once; everything below only builds a better message for a refused one.
  auto key = release_key(text);
  if (key) return key;
  const std::string hint = "--key: нужны 64 шестнадцатеричные цифры, которые вывел keygen";
  std::error_code ec;
  // Catches a file name given in place of the digits: for release.pub the message proposes --key
  // "$(cat release.pub)". With the error code a path that cannot be examined counts as no file
  // instead of throwing.
  if (std::filesystem::is_regular_file(os::to_path(text), ec)) {
    return fail(fmt::format("{}, а не файл: --key \"$(cat {})\"", hint, text));
  }
  return std::unexpected(with_hint(key.error(), hint));
}

// Why `body` is refused, with what to do instead where the publisher can tell.
Error explained(const Error& error, const std::string& path, std::string_view body, const std::string& platform,
                const std::string& channel) {
  // A signed file starts with its signature, so a body that parses from its first byte was never
  // signed. The original message is kept and the advice is attached as its cause.
  if (Release::read(body)) {
    return Error(error.message(), Error(fmt::format("{} не подписан; проверьте его командой voskelin-release validate "
                                                    "--platform {} --channel {} {} и подпишите",
                                                    path, platform, channel, path)));
  }
  // The case is recognised by the exact text of the message. If that wording changes where the
  // error is made, this must follow, or the hint silently disappears.
  if (error.message() == "Не тот канал или платформа" && check_target(platform, channel)) {
    // Reads past the signature to tell which target the document is really for, so verifying a
    // beta document as stable names beta in the hint. This serves the message alone; the document
    // stays refused.
    if (auto release = Release::read(body.substr(std::min(body.size(), kSignatureSize)))) {
      return with_hint(error, fmt::format("документ для --platform {} --channel {}", release->platform,
                                          release->channel));
    }
  }
  return error;
}

// Works from the public key alone and writes nothing, so it takes no folder lock. The target and
// key are checked before the file is opened.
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
  // One read may return less than asked, so the loop goes on until the buffer is full or a read
  // returns 0, the end of the file. Of a longer file only the first kMaxSignedDocument bytes are
  // taken.
  while (size < body.size()) {
    auto n = file->read(std::span(reinterpret_cast<std::uint8_t*>(body.data()) + size, body.size() - size));
    if (!n) return report(n.error().text());
    if (*n == 0) break;
    size += *n;
  }
  // Cuts off the zero bytes that were not filled, which would otherwise be taken as part of the
  // signed document.
  body.resize(size);
  auto release = open_signed(*key, body, platform, channel);
  if (!release) return report(explained(release.error(), path, body, platform, channel).text());
  // Comes after open_signed, so the term is taken from a document whose signature has already been
  // accepted. The wall clock of this machine decides, so a wrong clock gives a wrong answer.
  if (auto fresh = check_fresh(release->expires, std::chrono::system_clock::now()); !fresh) {
    return report(with_hint(fresh.error(), "подпишите его заново: voskelin-release resign --expires").text());
  }
  std::cout << "Документ в порядке\n";
  return kOk;
}

}  // namespace

const Command kKeygen = {
    .name = "keygen",
    .summary = "создать ключ подписи выпусков: файл секретного ключа, открытый ключ на stdout",
    .description =
        "Создаёт новую пару ключей Ed25519. Секретный ключ записывается в FILE, создаваемый с "
        "правами 0600 (существующий файл никогда не заменяется); держите его вне сервера "
        "выпусков и системы контроля версий. Открытый ключ выводится на stdout 64 "
        "шестнадцатеричными цифрами, а с --public-out записывается и в PUBLIC_FILE (отказ до "
        "создания ключа, если PUBLIC_FILE уже есть): соберите с ним лаунчер как "
        "VOSKELIN_RELEASE_KEY. Позже его снова выведет key.",
    .options = {{"out", "FILE", true, "файл секретного ключа, который будет создан"},
                {"public-out", "PUBLIC_FILE", false, "записать открытый ключ ещё и в этот новый файл"}},
    .operands = {},
    .example =
        "voskelin-release keygen --out release.key --public-out release.pub",
    .run = keygen,
};

const Command kKey = {
    .name = "key",
    .summary = "вывести открытый ключ файла секретного ключа",
    .description =
        "Выводит на stdout открытый ключ секретного ключа из FILE так же, как его вывел keygen: "
        "64 шестнадцатеричные цифры, VOSKELIN_RELEASE_KEY лаунчеров, принимающих то, что "
        "подписывает этот ключ. Сам секретный ключ не выводится никогда.",
    .options = {},
    .operands = {{"FILE", "файл секретного ключа, записанный keygen"}},
    .example =
        "voskelin-release key release.key",
    .run = key,
};

// The term is optional here, and sign asks whether it was given before it rewrites the document.
const Command kSign = {
    .name = "sign",
    .summary = "подписать документ: его подпись, затем его байты",
    .description =
        "Записывает OUT: 64-байтовую подпись Ed25519 файла IN и за ней байты IN — в том виде, в "
        "каком его читает лаунчер. publish подписывает сам; sign нужен для документа, "
        "собранного catalog. Подписанный документ перечитывается так, как его прочтёт лаунчер "
        "(размер, подпись, выпуск для канала и платформы из имени OUT, например "
        "beta-linux.signed), и записывается, только если лаунчер его примет. Как и у publish, "
        "версия ниже версии OUT отклоняется без --allow-older, OUT с подписью другого ключа — "
        "без --new-key, а папка OUT на время работы занята. С --expires документ перед подписью "
        "записывается заново с этим \"expires\".",
    .options = {{"key", "FILE", true, "файл секретного ключа, записанный keygen"},
                kExpires,
                {"allow-older", "", false, "заменить OUT, даже если в нём версия выше"},
                {"new-key", "", false, "заменить OUT с подписью другого ключа (лаунчеры собраны с новым)"}},
    .operands = {{"IN", "документ выпуска, который нужно подписать"}, {"OUT", "подписанный файл (заменяется целиком)"}},
    .example =
        "voskelin-release sign --key release.key beta.json pub/beta-linux.signed",
    .run = sign,
};

// The term has its own entry because it is required here, unlike in sign: setting it is the whole
// purpose of the command.
const Command kResign = {
    .name = "resign",
    .summary = "подписать опубликованный документ заново с новым сроком, больше ничего не меняя",
    .description =
        "Читает DOCUMENT, подписанный этим ключом документ, задаёт его \"expires\" и подписывает "
        "его заново на месте: тот же выпуск, те же файлы и версия, так что ни один объект не "
        "меняется, а лаунчеры, у которых он есть, принимают его снова. Запускайте по "
        "расписанию, задолго до прежнего срока, и загружайте DOCUMENT снова. Папка на время "
        "работы занята.",
    .options = {{"key", "FILE", true, "файл секретного ключа, которым подписан DOCUMENT"},
                {"expires", "DAYS|DATE", true,
                 "подпись действует DAYS дней от текущего момента или до DATE (2027-02-01T00:00:00Z)"}},
    .operands = {{"DOCUMENT", "подписанный документ, например pub/stable-linux.signed"}},
    .example =
        "voskelin-release resign --key release.key --expires 30 \\\n"
        "      pub/stable-linux.signed",
    .run = resign,
};

// Here key takes the public digits themselves, whereas in sign and resign the option of the same
// name takes the path of the secret key file. public_key_of explains the mix-up.
const Command kVerify = {
    .name = "verify",
    .summary = "проверить подписанный документ выпуска так, как это сделает лаунчер",
    .description =
        "Проверяет FILE в точности так, как лаунчер проверяет то, что отдаёт сервер выпусков: "
        "подпись по открытому ключу, затем документ для платформы и канала. Выводит \"Документ в порядке\".",
    .options = {{"key", "PUBLIC_HEX", true, "открытый ключ, выведенный keygen (64 шестнадцатеричные цифры)"},
                {"platform", "P", true, "linux, windows или mac"},
                {"channel", "C", true, "stable или beta"}},
    .operands = {{"FILE", "подписанный документ, например pub/stable-linux.signed"}},
    .example =
        "voskelin-release verify --key \"$(cat release.pub)\" --platform linux \\\n"
        "      --channel stable pub/stable-linux.signed",
    .run = verify,
};

}  // namespace vk::tool
