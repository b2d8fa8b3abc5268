// voskelin-release catalog and publish: a game build to a release document and its download
// objects, and for publish the signed document too, written last.
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <set>
#include <system_error>

#include "base/hex.h"
#include "base/progress_bar.h"
#include "base/signature.h"
#include "base/text.h"
#include "base/version.h"
#include "lib/catalog.h"
#include "lib/feed.h"
#include "lib/platform.h"
#include "os/path_text.h"
#include "os/terminal.h"
#include "os/whole_file.h"
#include "tools/release_tool.h"

namespace vk::tool {
namespace {

namespace fs = std::filesystem;

// In the units of the progress bar: megabytes of a million bytes.
std::string megabytes(std::uint64_t bytes) {
  // Decimal units with one digit after the point: 12340000 bytes print as "12.3 МБ", and a patch
  // of 40000 bytes prints as "0.0 МБ".
  return fmt::format("{:.1f} МБ", static_cast<double>(bytes) / 1e6);
}

// What the release will be refused for, found before a single file of the game is read.
Result<void> check_build(const fs::path& game, const std::string& platform, const std::string& channel,
                         const std::string& version) {
  VK_TRY(check_target(platform, channel));
  VK_TRY(check_version(version));
  // The result is dereferenced on the next line without a test, which relies on check_target above
  // having already returned an error for a platform it does not accept. Keep that order.
  auto executable = binary(platform);
  fs::path path = game / os::to_path(*executable);
  std::error_code ec;
  // The overload with an error code reports a missing or unreadable path through `ec` instead of
  // throwing, so the publisher gets the message below. status follows links, so this test looks at
  // a link's target.
  auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) {
    return fail("В выпуске нет игры", Error(fmt::format("нет обычного файла {}", os::path_text(path))));
  }
  // On failure file_size returns the largest value of its type, not 0, so the comparison alone
  // would let the failure pass. `ec` is tested second because the call on the left is what sets
  // it.
  if (fs::file_size(path, ec) == 0 || ec) {
    return fail("В выпуске нет игры", Error(fmt::format("{} пуст", os::path_text(path))));
  }
  return {};
}

// The objects saved by this run and their bytes.
struct Saved {
  // Counted by the `saved` callback that build gives to catalog, one call per object written.
  // Objects found already in place are not counted here; print_summary works them out by
  // subtraction.
  std::size_t objects = 0;
  std::uint64_t bytes = 0;
};

// What a publisher wants to know at the end: how much, what is new to upload, and which key signed.
void print_summary(std::FILE* to, const Release& release, const Saved& saved, const fs::path& publication,
                   const fs::path& signed_path, const ed25519::PublicKey& key, bool patches_asked) {
  std::uint64_t bytes = 0;
  // A set, because the same block can occur in several files or twice in one, while it is one
  // object in the folder. The bytes above are summed per file instead, so they give the size of
  // the game and not of the upload.
  std::set<std::string> all;
  for (const Asset& asset : release.files) {
    bytes += asset.size;
    for (const Chunk& object : asset.objects) all.insert(object.hash.str());
    // A patch is an object of the release too, and counted in what this run saved.
    for (const Patch& patch : asset.patches) all.insert(patch.hash.str());
  }
  // Objects already present are the distinct hashes less those written: 10 hashes with 4 written
  // print 4 new and 6 old. The subtraction is unsigned, so an object counted in `saved` must also
  // be named by the release, as a block or as a patch, or the number would wrap round.
  std::string text = fmt::format(
      "Опубликован выпуск {} канала {} для {}: файлов {}, {}.\n"
      "Объекты: записано {} ({}), уже были в {}: {}.\n"
      "Подписан открытым ключом {}.\n"
      "Загрузите сначала {}, затем {}.\n",
      release.version, release.channel, release.platform, release.files.size(), megabytes(bytes), saved.objects,
      megabytes(saved.bytes), os::path_text(publication / "objects"), all.size() - saved.objects, hex::encode(key),
      os::path_text(publication / "objects"), os::path_text(signed_path));
  // Patches are counted per entry in the document, not by distinct hash as above, so one patch
  // object named by two files counts twice here.
  std::size_t patches = 0;
  std::uint64_t patch_bytes = 0;
  for (const Asset& asset : release.files) {
    for (const Patch& patch : asset.patches) {
      ++patches;
      patch_bytes += patch.size;
    }
  }
  // Depends on whether earlier builds were given, not on the count, so a run with --previous whose
  // patches were all left out still says 0.
  if (patches_asked) text += fmt::format("Патчи от прежних выпусков: {} ({}).\n", patches, megabytes(patch_bytes));
  std::fputs(text.c_str(), to);
  std::fflush(to);
}

// Both commands run through here, and `sign` decides whether a key is read. The cheap refusals
// come first, then the folder lock, then the long pass in catalog, and last the signed document. A
// failure at any step returns through report, with the later steps not done.
int build(const Args& args, bool sign) {
  // Stays empty for catalog. The later tests of `key` choose the publish steps, so it must remain
  // engaged even after its bytes are overwritten.
  std::optional<ed25519::SecretKey> key;
  if (sign) {
    // The key is read first, so that a wrong key file costs no pass over the game.
    auto read = read_secret_key(os::to_path(*args.get("key")));
    if (!read) return report(read.error().text());
    key = *read;
  }
  const fs::path game = os::to_path(args.positional[0]);
  const fs::path publication = os::to_path(args.positional[1]);
  const std::string platform = *args.get("platform");
  const std::string channel = *args.get("channel");
  const std::string version = *args.get("version");
  // Channel "beta" and platform "linux" give PUB_DIR/beta-linux.signed. target_of in
  // release_keys.cpp takes such names apart again, so the two must change together.
  const fs::path signed_path = publication / os::to_path(channel + "-" + platform + ".signed");
  const Replacing replacing{args.has("allow-older"), args.has("new-key")};
  // Read before the lock and the pass over the game, so that a malformed term fails at once. The
  // value is put into the release only after catalog has returned.
  auto expires = expiry_of(args);
  if (!expires) return report(expires.error().text());
  if (auto checked = check_build(game, platform, channel, version); !checked) {
    return report(checked.error().text());
  }
  // Held to the end, so that no other run changes the folder between the checks and the rename.
  auto lock = lock_publication(publication);
  if (!lock) return report(lock.error().text());
  // Asked here so that a lower version or another key is refused before any object is written. The
  // same question is put again just before the signed document is replaced.
  if (key) {
    if (auto checked = check_replaceable(signed_path, ed25519::public_of(*key), version, replacing); !checked) {
      return report(checked.error().text());
    }
  }

  const bool terminal = os::stderr_is_terminal();
  CatalogOptions options;
  // The limit covers signature and document together, so the signature's share is taken off first.
  // It applies to an unsigned catalog run too, whose output is meant to be signed later.
  options.max_document = kMaxSignedDocument - kSignatureSize;
  Saved saved;
  // The callback holds `saved` by reference and is called during catalog, so `saved` must outlive
  // that call.
  options.saved = [&](std::uint64_t bytes) {
    ++saved.objects;
    saved.bytes += bytes;
  };
  std::optional<ProgressBar> bar;
  if (auto previous = args.get("previous")) {
    // Repeated values arrive as one string joined by newlines. For "a\nb" the first turn takes "a"
    // and sets start to 2; the second finds no newline, so min turns npos into the size 3, takes
    // "b" and sets start to 4, which ends the loop. With `<=` an empty last piece is still taken
    // as a path.
    for (std::size_t start = 0; start <= previous->size();) {
      std::size_t end = std::min(previous->find('\n', start), previous->size());
      options.previous.push_back(os::to_path(previous->substr(start, end - start)));
      start = end + 1;
    }
  }
  if (auto percent = args.get("patch-below")) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(percent->data(), percent->data() + percent->size(), value);
    // The end pointer is compared because from_chars stops at the first character that is not a
    // digit: "50%" parses as 50 but is refused for the rest. Empty text and "-5" give an error
    // code, while 0 and 101 fail the range.
    if (ec != std::errc() || end != percent->data() + percent->size() || value < 1 || value > 100) {
      return report("--patch-below: нужно целое число процентов от 1 до 100, а не " + debug_quoted(*percent));
    }
    options.patch_percent = value;
  }
  // Without a terminal neither the bar nor the progress callback is set, so redirected stderr gets
  // no bar.
  if (terminal) {
    bar.emplace(stderr, os::stderr_columns);
    options.progress = [&](std::uint64_t done, std::uint64_t total) { bar->update("", done, total, done); };
  }
  auto release = catalog(game, publication, platform, channel, version, args.get("title").value_or(""),
                         args.get("notes").value_or(""), options);
  // Ends the bar before an error or the summary is printed to the same terminal. The progress
  // callback still refers to `bar`, so it must not be called after this.
  bar.reset();
  if (!release) return report(release.error().text());
  release->expires = *expires;
  // Only a document to sign is held whole; catalog prints it file by file.
  std::size_t size = 0;
  // Measured after `expires` is set, since that can lengthen the document beyond what catalog was
  // able to check. The sink adds up piece lengths without keeping the text.
  release->write([&](std::string_view piece) { size += piece.size(); });
  if (auto fits = check_document_size(size); !fits) return report(fits.error().text());
  if (key) {
    auto body = signed_for_launchers(*key, release->write(), platform, channel);
    // Derived before the key is overwritten, because the second check and the summary still need
    // it.
    const ed25519::PublicKey public_key = ed25519::public_of(*key);
    key->fill(0);
    if (!body) return report(body.error().text());
    if (auto checked = check_replaceable(signed_path, public_key, version, replacing); !checked) {
      return report(checked.error().text());
    }
    // The history copy comes before the replacement: if it cannot be kept, the document at
    // signed_path stays as it was.
    if (auto kept = keep_in_history(history_path(publication, channel, platform, version), *body); !kept) {
      return report(kept.error().text());
    }
    if (auto saved_document = os::save(signed_path, *body); !saved_document) {
      return report(saved_document.error().text());
    }
    // The summary is what publish prints; the document only when asked for, in place of it.
    if (!args.has("json")) {
      print_summary(stdout, *release, saved, publication, signed_path, public_key, !options.previous.empty());
      return kOk;
    }
    // With --json stdout must hold nothing but the document, so the summary moves to stderr, and
    // is left out when that is not a terminal.
    if (terminal) print_summary(stderr, *release, saved, publication, signed_path, public_key, !options.previous.empty());
  }
  // Reached by catalog, and by publish only with --json. What is printed is the document without
  // its signature, in either case.
  release->write([](std::string_view piece) { std::cout << piece; });
  std::cout << '\n';
  return kOk;
}

int catalog_run(const Args& args) { return build(args, false); }
int publish_run(const Args& args) { return build(args, true); }

// The third member marks an option as required. build dereferences platform, channel and version
// without a test, so these three must stay required, whereas title and notes fall back to empty
// text.
const Option kPlatform = {"platform", "P", true, "платформа игры: linux, windows или mac"};
const Option kChannel = {"channel", "C", true, "канал обновлений: stable или beta"};
const Option kVersion = {"version", "V", true, "версия игры: 3 или 4 числа, например 1.4.0"};
const Option kTitle = {"title", "T", false, "заголовок, который показывает лаунчер (по умолчанию пустой)"};
const Option kNotes = {"notes", "N", false, "описание выпуска, которое показывает лаунчер (по умолчанию пустое)"};
// The last member allows the option to be repeated; build splits the joined values at newlines.
const Option kPrevious = {"previous", "FOLDER", false,
                           "сборка игры прежнего выпуска, из которой делаются патчи (можно несколько раз)", true};
const Option kPatchBelow = {"patch-below", "PERCENT", false,
                             "включать патч, только если он меньше этой доли байтов блоков, которые он заменяет (по умолчанию 50)"};
// Operands are positional: build reads the game folder as number 0 and the publication folder as
// number 1, so the order in both commands' lists matters.
const Operand kGame = {"GAME_DIR", "сборка игры; в ней должен быть исполняемый файл (voskelin.x86_64 для linux)"};
const Operand kPublication = {"PUB_DIR", "папка, которую отдаёт сервер выпусков; создаётся, если её нет"};

}  // namespace

const Command kCatalog = {
    .name = "catalog",
    .summary = "собрать выпуск: записать его объекты, вывести неподписанный документ",
    .description =
        "Режет каждый файл GAME_DIR на блоки, записывает объекты загрузки в PUB_DIR/objects (по "
        "файлу на объект, с именем по его SHA-256) и выводит документ выпуска на stdout. Ничего "
        "не подписывается: подпишите документ командой sign или используйте publish, который "
        "делает и то и другое. Исполняемый файл должен называться voskelin.x86_64 (linux), "
        "voskelin.exe (windows) или voskelin.app/Contents/MacOS/Воскелин (mac); файлы .DS_Store "
        "пропускаются, символические ссылки отвергаются. Объекты, которые уже есть в "
        "PUB_DIR/objects, остаются как есть, временные файлы прерванного запуска там удаляются, "
        "а PUB_DIR на время работы занята. Сборка, документ которой был бы больше, чем читает "
        "лаунчер, отвергается. На терминале в stderr показывается полоса хода работы. С "
        "--previous каждый файл, изменившийся с той прежней сборки, получает патч zstd от "
        "своего файла там (по тому же пути или от файла, из которого он перемещён); патч "
        "записывается в PUB_DIR/objects и указывается в документе, если он меньше половины "
        "(--patch-below) байтов блоков, которые загрузило бы обновление.",
    .options = {kPlatform, kChannel, kVersion, kTitle, kNotes, kPrevious, kPatchBelow},
    .operands = {kGame, kPublication},
    .example =
        "voskelin-release catalog --platform linux --channel beta \\\n"
        "      --version 1.5.0 build/ pub/ > beta.json",
    .run = catalog_run,
};

// allow-older and new-key are listed here and not for catalog, since build consults them only when
// it has a key. The key option must stay required, because build dereferences it whenever `sign`
// is true.
const Command kPublish = {
    .name = "publish",
    .summary = "собрать и подписать выпуск: его объекты, затем CHANNEL-PLATFORM.signed",
    .description =
        "Делает то же, что catalog, затем подписывает документ и записывает его как "
        "PUB_DIR/CHANNEL-PLATFORM.signed, после всех объектов. Платформа, канал, версия, "
        "исполняемый файл и ключ проверяются до того, как что-либо записано; версия ниже уже "
        "опубликованной в PUB_DIR для этого канала и платформы отклоняется без --allow-older, "
        "как и документ там с подписью другого ключа без --new-key. Подписанный документ "
        "перечитывается так, как его прочтёт лаунчер (размер, подпись, выпуск), и записывается, "
        "только если лаунчер его примет. PUB_DIR на время работы занята: второй publish, sign "
        "или catalog в неё сразу завершается ошибкой. В конце на stdout выводится сводка: "
        "файлы, байты, записанные и уже бывшие объекты, открытый ключ подписи и что загрузить. "
        "С --json вместо неё на stdout выводится неподписанный документ, а сводка на терминале "
        "показывается в stderr. На терминале в stderr показывается полоса хода работы. "
        "Загружайте сначала PUB_DIR/objects, а файл .signed последним. С --expires лаунчеры "
        "отвергают документ, когда этот срок прошёл: подпишите его заново до этого командой "
        "resign. --previous делает патчи от прежних сборок, как у catalog.",
    .options = {{"key", "FILE", true, "файл секретного ключа, записанный keygen"},
                kPlatform,
                kChannel,
                kVersion,
                kTitle,
                kNotes,
                kExpires,
                kPrevious,
                kPatchBelow,
                {"allow-older", "", false, "опубликовать даже ниже уже опубликованной версии"},
                {"new-key", "", false, "заменить документ с подписью другого ключа (лаунчеры собраны с новым)"},
                {"json", "", false, "вывести на stdout неподписанный документ выпуска вместо сводки"}},
    .operands = {kGame, kPublication},
    .example =
        "voskelin-release publish --key release.key --platform linux \\\n"
        "      --channel stable --version 1.4.0 --title \"Зима\" --notes \"Снег\" \\\n"
        "      build/ pub/",
    .run = publish_run,
};

}  // namespace vk::tool
