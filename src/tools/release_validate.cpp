// voskelin-release validate: checks an unsigned release document.
#include <iostream>

#include "lib/release.h"
#include "os/path_text.h"
#include "os/whole_file.h"
#include "tools/release_tool.h"

namespace vk::tool {
namespace {

// A signed document is 64 bytes of signature and then the document.
int validate(const Args& args) {
  // Dereferencing without a test relies on run being called only with arguments that fit the usage
  // line: kValidate marks both options as required, and its single operand guarantees
  // positional[0].
  const std::string platform = *args.get("platform");
  const std::string channel = *args.get("channel");
  if (auto target = check_target(platform, channel); !target) return report(target.error().text());
  const std::string& path = args.positional[0];
  auto text = os::read_file(os::to_path(path));
  if (!text) return report(text.error().text());
  if (auto fits = check_document_size(text->size()); !fits) return report(fits.error().text());
  auto release = Release::read(*text);
  if (!release) {
    // Tried only after the whole text fails to read as a plain document. The strict comparison
    // keeps substr in range and leaves at least one byte to parse: a 64-byte file skips this, a
    // 65-byte one has its last byte tried. The signature itself is not checked here.
    if (text->size() > kSignatureSize && Release::read(std::string_view(*text).substr(kSignatureSize))) {
      return report(path +
                    " подписанный документ: проверьте его командой voskelin-release verify --key PUBLIC_HEX "
                    "--platform P --channel C " +
                    path);
    }
    return report(release.error().text());
  }
  if (auto valid = release->validate(platform, channel); !valid) {
    // The hint is added only when the document names another target than the one asked for: a
    // windows/stable document checked with --platform linux --channel stable gets its own pair as
    // the cause. When the pairs agree, the plain error is printed.
    if (release->platform != platform || release->channel != channel) {
      return report(with_hint(valid.error(), "документ для --platform " + release->platform +
                                                 " --channel " + release->channel)
                        .text());
    }
    return report(valid.error().text());
  }
  std::cout << "Документ в порядке\n";
  return kOk;
}

}  // namespace

const Command kValidate = {
    .name = "validate",
    .summary = "проверить документ выпуска (неподписанный JSON) для платформы и канала",
    .description =
        "Читает FILE как документ выпуска в том виде, в каком его выводит catalog, и проверяет "
        "его для платформы и канала так же, как лаунчер: размер, пути, блоки, объекты, хеши, "
        "версию и исполняемый файл игры. Выводит \"Документ в порядке\". Для подписанного документа (NAME.signed) "
        "используйте verify.",
    .options = {{"platform", "P", true, "linux, windows или mac"}, {"channel", "C", true, "stable или beta"}},
    .operands = {{"FILE", "документ выпуска"}},
    .example =
        "voskelin-release validate --platform linux --channel stable stable.json",
    .run = validate,
};

}  // namespace vk::tool
