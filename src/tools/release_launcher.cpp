// voskelin-release launcher --key FILE --version V EXE DIR: a launcher build as the launcher's
// own update, DIR/"launcher.signed" and DIR/the archive of this build's platform, to be served
// under "/download/" of the release host.
#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <optional>

#include "base/config.h"
#include "base/digest.h"
#include "base/text.h"
#include "base/version.h"
#include "os/path_text.h"
#include "os/process.h"
#include "os/temp_folder.h"
#include "os/whole_file.h"
#include "self_update/archive.h"
#include "self_update/manifest.h"
#include "tools/release_tool.h"

namespace vk::tool {
namespace {

namespace fs = std::filesystem;

// The archive's entries: EXE under the executable's entry name, and the platform's other
// required files from EXE's folder.
Result<std::vector<self_update::ZipEntry>> entries(const fs::path& exe, std::string_view platform) {
  std::vector<self_update::ZipEntry> out;
  auto names = self_update::launcher_entries(platform);
  for (std::size_t i = 0; i < names.size(); ++i) {
    fs::path source = i == 0 ? exe : exe.parent_path() / os::to_path(names[i]);
    std::error_code ec;
    auto status = fs::status(source, ec);
    if (ec || !fs::is_regular_file(status)) return fail(fmt::format("{} не файл", os::path_text(source)));
    if (i == 0 && (status.permissions() & fs::perms::owner_exec) == fs::perms::none) {
      return fail(fmt::format("{} не исполняемый", os::path_text(source)));
    }
    auto content = os::read_file(source);
    if (!content) return fail("Не удалось прочитать " + os::path_text(source), content.error());
    if (content->empty()) return fail(fmt::format("{} пуст", os::path_text(source)));
    out.push_back({std::string(names[i]), std::move(*content), i == 0 ? 0100755u : 0100644u, true});
  }
  return out;
}

// Reads the pair back as a launcher does before it stores an update: the signature and the
// manifest, the archive's size and digest, and the unpacking of every required entry (into a
// temporary folder, removed again).
Result<void> as_the_launcher_reads(const ed25519::PublicKey& key, std::string_view signed_manifest,
                                   std::string_view archive, std::string_view platform) {
  VK_TRY_ASSIGN(auto manifest, self_update::verified(key, signed_manifest, platform));
  if (archive.size() > self_update::kMaxArchive) return fail("Слишком большой файл обновления");
  if (digest(archive) != manifest.archive(platform)) return fail("Повреждён архив");
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) return fail("Нет временной папки: " + ec.message());
  VK_TRY_ASSIGN(auto trial, os::TempFolder::create(temp, "voskelin-release-"));
  return self_update::unpack(archive, trial.path(), self_update::launcher_entries(platform));
}

// What a launcher prints for "--version" is at most this long, and takes at most this long.
constexpr std::size_t kVersionOutput = 4096;
constexpr std::chrono::seconds kVersionTime{10};

// The version the launcher program `exe` (whose bytes are `content`) was built as: what it
// prints for "--version" when this system runs it, else the version after the marker's tag in
// its bytes.
Result<std::string> version_of(const fs::path& exe, std::string_view content) {
  const std::string not_launcher = fmt::format("{} не сборка voskelin-launcher", os::path_text(exe));
  if (os::runs_here(content.substr(0, 64))) {
    os::Command command;
    command.program = exe;
    command.arguments = {"--version"};
    auto printed = os::output_of(command, kVersionOutput, kVersionTime);
    if (!printed) return fail(not_launcher, printed.error());
    std::string_view line = *printed;
    // A Windows program's standard output is in text mode: its line ends in "\r\n".
    std::string unix_line;
    if (line.ends_with("\r\n")) {
      unix_line = std::string(line.substr(0, line.size() - 2)) + "\n";
      line = unix_line;
    }
    if (!line.starts_with("voskelin-launcher ") || !line.ends_with('\n') || line.find('\n') + 1 != line.size()) {
      return fail(not_launcher, Error(fmt::format("на --version она вывела {}", debug_quoted(*printed))));
    }
    std::string version(line.substr(18, line.size() - 19));
    if (auto parsed = number(version); !parsed) {
      return fail(not_launcher, Error(fmt::format("она вывела версию {}: {}", debug_quoted(version),
                                                  parsed.error().text())));
    }
    return version;
  }
  // A build for another system: every copy of its marker names the same version.
  const std::string_view tag = config::launcher_version_tag;
  std::optional<std::string> found;
  for (std::size_t at = content.find(tag); at != std::string_view::npos; at = content.find(tag, at + 1)) {
    std::string_view rest = content.substr(at + tag.size(), 33);
    std::string version(rest.substr(0, rest.find('\0')));
    if (!number(version)) continue;
    if (found && *found != version) {
      return fail(not_launcher, Error(fmt::format("в ней названы версии {} и {}", *found, version)));
    }
    found = version;
  }
  if (!found) return fail(not_launcher, Error("эта система не может её запустить, и в ней нет версии лаунчера"));
  return *found;
}

int launcher(const Args& args) {
  const std::string version = *args.get("version");
  if (auto parsed = check_version(version); !parsed) return report(parsed.error().text());
  const fs::path exe = os::to_path(args.positional[0]);
  const fs::path dir = os::to_path(args.positional[1]);
  const std::string_view platform = config::platform;
  auto files = entries(exe, platform);
  if (!files) return report(files.error().text());
  auto expires = expiry_of(args);
  if (!expires) return report(expires.error().text());
  auto key = read_secret_key(os::to_path(*args.get("key")));
  if (!key) return report(key.error().text());

  auto archive = self_update::pack(*files);
  if (!archive) return report("Не удалось собрать архив лаунчера: " + archive.error().text());
  self_update::Manifest manifest{"voskelin-launcher-v1", version, {{std::string(platform), digest(*archive)}},
                                 *expires};
  std::string json = self_update::write(manifest);
  auto signature = ed25519::sign(*key, json);
  const ed25519::PublicKey public_key = ed25519::public_of(*key);
  key->fill(0);
  std::string signed_manifest(reinterpret_cast<const char*>(signature.data()), signature.size());
  signed_manifest += json;
  // What every launcher would refuse is never published.
  if (auto readable = as_the_launcher_reads(public_key, signed_manifest, *archive, platform); !readable) {
    return report("Лаунчеры отказались бы от этого обновления: " + readable.error().text());
  }
  // Players would be offered this version at every start while running the one it was built as.
  auto built = version_of(exe, (*files)[0].content);
  if (!built) return report(built.error().text());
  if (*number(*built) != *number(version)) {
    return report(fmt::format("{} — лаунчер {}, а не {}: соберите его с -DVOSKELIN_VERSION={} или укажите "
                              "--version {}",
                              os::path_text(exe), *built, version, version, *built));
  }

  // Held to the end, so that no other run writes an archive between this one's two files, and
  // the key is checked against what is there under it.
  auto lock = lock_publication(dir);
  if (!lock) return report(lock.error().text());
  if (auto same_key = check_folder_key(dir, public_key, args.has("new-key")); !same_key) {
    return report(same_key.error().text());
  }
  // The archive first: a manifest is never served before the archive it names.
  const fs::path archive_path = dir / os::to_path(self_update::archive_name(platform));
  if (auto saved = os::save(archive_path, *archive); !saved) {
    return report("Не удалось записать " + os::path_text(archive_path) + ": " + saved.error().text());
  }
  if (auto saved = os::save(dir / "launcher.signed", signed_manifest); !saved) {
    return report("Не удалось записать " + os::path_text(dir / "launcher.signed") + ": " + saved.error().text());
  }
  std::cout << os::path_text(archive_path) << '\n';
  return kOk;
}

}  // namespace

const Command kLauncher = {
    .name = "launcher",
    .summary = "сделать обновление самого лаунчера: подписанный манифест и архив",
    .description =
        "Упаковывает программу лаунчера EXE в архив платформы этой сборки и записывает его в "
        "DIR вместе с манифестом \"launcher.signed\", который называет его версию и SHA-256 и "
        "подписан ключом. Отдавайте оба файла под \"/download/\" в корне сервера выпусков. Если "
        "версия не номер версии, EXE пуст или не исполняемый, сборку отвергли бы лаунчеры "
        "(больше 64 МиБ в архиве или распакованной) или EXE собран как другая версия, ничего не "
        "записывается. Версия EXE — то, что он выводит на --version (за 10 с), когда его может "
        "запустить эта система, иначе версия, вкомпилированная в его байты. DIR на время работы "
        "занята, а манифест или документ выпуска там с подписью другого ключа отклоняется без "
        "--new-key. С --expires в манифесте есть \"expires\": после этого срока лаунчеры не "
        "обновляются по нему (лаунчеры старше этой программы отвергают такой манифест сразу).",
    .options = {{"key", "FILE", true, "файл секретного ключа, записанный keygen"},
                {"version", "V", true, "версия лаунчера, с которой он собран (VOSKELIN_VERSION)"},
                kExpires,
                {"new-key", "", false, "писать рядом с файлами с подписью другого ключа (лаунчеры собраны с новым)"}},
    .operands = {{"EXE", "программа лаунчера, например build/release/src/voskelin-launcher"},
                 {"DIR", "папка для обоих файлов (создаётся, если её нет)"}},
    .example =
        "voskelin-release launcher --key release.key --version 0.1.3 ./launcher dl",
    .run = launcher,
};

}  // namespace vk::tool
