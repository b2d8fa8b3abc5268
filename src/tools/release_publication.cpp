// The publication folder as publish and sign change it: its lock, the signed document already
// there, and a new signed document read back as every launcher will read it.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/hex.h"
#include "base/version.h"
#include "lib/feed.h"
#include "lib/freshness.h"
#include "lib/platform.h"
#include "os/path_text.h"
#include "os/whole_file.h"
#include "tools/release_tool.h"

namespace vk::tool {

namespace fs = std::filesystem;

// Flattens `error` with its causes into the outer message and hangs the hint beneath it as the
// cause, so the reader meets the failure first and the advice after it.
Error with_hint(const Error& error, const std::string& hint) { return Error(error.text(), Error(hint)); }

// Takes --expires as a number of days from now or as a UTC time, and returns a UTC time as text.
// Without the option the result is an empty string and no error, which rotate() hands on to
// write_key_document() as it is.
Result<std::string> expiry_of(const Args& args) {
  auto value = args.get("expires");
  if (!value) return std::string();
  const std::string& text = *value;
  const auto now = std::chrono::system_clock::now();
  // Up to five digits count as days, so std::stoi gets at most 99999, which fits an int. Longer
  // digit strings fall through and are judged as a time. "30" means 30 days from now; "0" and
  // "000" are refused below.
  if (!text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int days = std::stoi(text);
    if (days == 0) return fail("--expires: нужно число дней от 1 или дата, которая ещё не наступила");
    return utc_text(now + std::chrono::days(days));
  }
  auto end = utc_seconds(text);
  if (!end) {
    return fail(fmt::format("--expires \"{}\": не число дней и не время UTC вида 2027-02-01T00:00:00Z", text));
  }
  // The clock is floored to whole seconds to match the precision of the given time. A time equal
  // to the current second counts as past.
  if (*end <= std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count()) {
    return fail(fmt::format("--expires {}: это время уже прошло, лаунчеры отказались бы от документа", text));
  }
  return text;
}

// Both failures share one outer message, and the cause says which of the two was wrong. The
// channel names are listed here, while the platform is looked up through binary().
Result<void> check_target(std::string_view platform, std::string_view channel) {
  if (channel != "stable" && channel != "beta") {
    return fail("Не тот канал или платформа",
                Error(fmt::format("неизвестный канал \"{}\": есть stable и beta", channel)));
  }
  if (!binary(platform)) {
    return fail("Не тот канал или платформа",
                Error(fmt::format("неизвестная платформа \"{}\": есть windows, linux и mac", platform)));
  }
  return {};
}

// Lets a version through if number() can parse it. check_document() dereferences number(version)
// without a test, so a version has to pass a check like this one first.
Result<void> check_version(const std::string& version) {
  if (auto parsed = number(version); !parsed) {
    return std::unexpected(with_hint(
        parsed.error(),
        fmt::format("версия \"{}\" должна быть из 3 или 4 чисел через точку, как 1.4.0 или 1.4.0.2", version)));
  }
  return {};
}

// The limit applies to the signed file, so the signature is added before comparing: a document of
// kMaxSignedDocument - kSignatureSize bytes still passes, and one byte more fails.
Result<void> check_document_size(std::size_t size) {
  if (size + kSignatureSize <= kMaxSignedDocument) return {};
  return fail(
      fmt::format("Документ выпуска занимает {} байт: с подписью в {} байт это больше {} байт, которые "
                  "читает лаунчер",
                  size, kSignatureSize, kMaxSignedDocument));
}

// The lock lasts as long as the returned object, so callers keep it in a local until their last
// write to the folder.
Result<os::LockFile> lock_publication(const fs::path& folder) {
  auto lock = os::lock(folder);
  if (!lock) {
    // os::lock() words its message for the launcher's own folder. The case is recognised by that
    // exact text, so a change of wording there has to be made here too, or the user gets the
    // general message below.
    if (lock.error().message() == "Лаунчер уже занят") {
      return fail(
          fmt::format("Папка {} занята: в неё пишет другой voskelin-release; повторите, когда он закончит",
                      os::path_text(folder)));
    }
    return fail("Не удалось занять папку " + os::path_text(folder), lock.error());
  }
  // Only the holder of the lock writes here, so temporary files of ours are left from a run that
  // was cut off; an upload would carry them to the players' server.
  std::error_code ec;
  // The objects folder may not exist yet, as when `keys rotate` writes into a folder where nothing
  // has been published.
  if (fs::is_directory(folder / "objects", ec)) VK_TRY(os::remove_temporaries(folder / "objects"));
  return lock;
}

namespace {

// Whether `body` is a signature by `key` followed by the bytes it signs.
bool signed_with(const ed25519::PublicKey& key, std::string_view body) {
  // The length test stands first because the span below reads kSignatureSize bytes from the start
  // of `body`. A signature with nothing after it is refused as well.
  return body.size() > kSignatureSize &&
         ed25519::verify(key,
                         std::span<const std::uint8_t, kSignatureSize>(
                             reinterpret_cast<const std::uint8_t*>(body.data()), kSignatureSize),
                         body.substr(kSignatureSize));
}

// Prints the public key in hex so that the publisher can compare it with the one built into the
// launchers.
Error other_key(const fs::path& path, const ed25519::PublicKey& key) {
  return Error(
      fmt::format("{} подписан не этим ключом (открытый ключ {}): лаунчеры, которые его принимают, отказались "
                  "бы от нового; укажите --new-key, если лаунчеры собраны с этим ключом",
                  os::path_text(path), hex::encode(key)));
}

}  // namespace

// Fails if a signed document in the folder other than `except` does not verify with `key`, so that
// one folder does not come to mix keys by accident. An empty `except` exempts no document, a
// missing folder passes, and `new_key` skips the whole check. Versions play no part here.
Result<void> check_folder_key(const fs::path& folder, const ed25519::PublicKey& key, bool new_key,
                              const fs::path& except) {
  if (new_key) return {};
  std::vector<fs::path> signed_files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    // keys.signed is the key chain, no document: its steps carry their own signatures.
    const bool excepted = (!except.empty() && it->path().filename() == except.filename()) ||
                          it->path().filename() == "keys.signed";
    if (it->path().extension() == ".signed" && !excepted && !it->is_symlink(kind) && it->is_regular_file(kind)) {
      signed_files.push_back(it->path());
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail("Не удалось прочитать папку " + os::path_text(folder) + ": " + ec.message());
  }
  // Directory order is unspecified; sorting makes repeated runs name the same offending file
  // first.
  std::sort(signed_files.begin(), signed_files.end());
  for (const fs::path& path : signed_files) {
    // An unreadable file fails the check, since its key cannot be confirmed.
    auto body = os::read_file(path, kMaxSignedDocument);
    if (!body) {
      return fail(fmt::format("Не удалось прочитать {} (с --new-key запись рядом с ним всё же пройдёт)", os::path_text(path)),
                  body.error());
    }
    if (!signed_with(key, *body)) return std::unexpected(other_key(path, key));
  }
  return {};
}

namespace {

// check_replaceable() for the document at `signed_path` alone.
Result<void> check_document(const fs::path& signed_path, const ed25519::PublicKey& key,
                            const std::string& version, const Replacing& replacing) {
  std::error_code ec;
  // symlink_status() does not follow links, so a dangling link counts as present and goes on to be
  // read. With both flags set no test is left to make, and the old document is not even opened, so
  // a damaged one can be replaced.
  if (!fs::exists(fs::symlink_status(signed_path, ec)) || (replacing.allow_older && replacing.new_key))
    return {};
  auto body = os::read_file(signed_path, kMaxSignedDocument);
  if (!body) {
    return fail(fmt::format("Не удалось прочитать {} (с --allow-older --new-key он всё же будет заменён)",
                            os::path_text(signed_path)),
                body.error());
  }
  // The min() matters with --new-key, where no signature test comes before parsing: substr()
  // throws when its start lies past the end, while a 10-byte file now gives an empty document that
  // goes on to Release::read().
  std::string_view document = std::string_view(*body).substr(std::min(body->size(), kSignatureSize));
  // The signature is tested before the contents are parsed, so a document signed with another key
  // is reported as that and not as a version problem.
  if (!replacing.new_key) {
    bool ours = signed_with(key, *body);
    if (!ours) return std::unexpected(other_key(signed_path, key));
  }
  if (replacing.allow_older) return {};
  const std::string hint = "с --allow-older выпуск всё же будет опубликован";
  auto published = Release::read(document);
  if (!published) {
    return fail(fmt::format("{} не подписанный документ выпуска ({})", os::path_text(signed_path), hint),
                published.error());
  }
  auto old_number = number(published->version);
  if (!old_number) {
    return fail(fmt::format("Не читается опубликованная версия в {} ({})", os::path_text(signed_path), hint),
                old_number.error());
  }
  // Only a lower version is refused: over a published 1.4.0, another 1.4.0 passes and 1.3.9 does
  // not. `version` has to be one that number() accepts, as its result is used here without a test.
  if (*number(version) < *old_number) {
    return fail(fmt::format("Версия {} ниже {}, уже опубликованной в {}; {}", version,
                            published->version, os::path_text(signed_path), hint));
  }
  return {};
}

}  // namespace

// Checks the document about to be replaced first, then its neighbours, leaving that document out
// because the first step has dealt with it. --allow-older affects the first step alone, while
// --new-key lifts the key test in both.
Result<void> check_replaceable(const fs::path& signed_path, const ed25519::PublicKey& key,
                               const std::string& version, const Replacing& replacing) {
  VK_TRY(check_document(signed_path, key, version, replacing));
  // A bare file name such as stable-linux.signed has an empty parent path, which cannot be listed
  // as a folder, so "." is used.
  return check_folder_key(signed_path.has_parent_path() ? signed_path.parent_path() : fs::path("."), key,
                          replacing.new_key, signed_path);
}

// Returns the signature followed by the document, the layout that signed_with() and
// read_document() take apart again. Nothing is written here: the caller gets the bytes to save
// once they have passed the reading below.
Result<std::string> signed_for_launchers(const ed25519::SecretKey& key, const std::string& document,
                                         std::string_view platform, std::string_view channel) {
  ed25519::Signature signature = ed25519::sign(key, document);
  std::string body(signature.begin(), signature.end());
  body += document;
  const std::string refused = "Лаунчеры отказались бы от этого документа";
  // Tested before open_signed() so that an oversized document is reported with its byte counts.
  if (auto fits = check_document_size(document.size()); !fits) return fail(refused, fits.error());
  // The public key is derived from the signing key, so this reading covers the signature and the
  // contents together, for the platform and channel the document is meant for.
  auto read = open_signed(ed25519::public_of(key), body, platform, channel);
  if (!read) return fail(refused, read.error());
  return body;
}

}  // namespace vk::tool
