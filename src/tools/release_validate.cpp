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
  const std::string platform = *args.get("platform");
  const std::string channel = *args.get("channel");
  if (auto target = check_target(platform, channel); !target) return report(target.error().text());
  const std::string& path = args.positional[0];
  auto text = os::read_file(os::to_path(path));
  if (!text) return report(text.error().text());
  if (auto fits = check_document_size(text->size()); !fits) return report(fits.error().text());
  auto release = Release::read(*text);
  if (!release) {
    if (text->size() > kSignatureSize && Release::read(std::string_view(*text).substr(kSignatureSize))) {
      return report(path +
                    " подписанный документ: проверьте его командой voskelin-release verify --key PUBLIC_HEX "
                    "--platform P --channel C " +
                    path);
    }
    return report(release.error().text());
  }
  if (auto valid = release->validate(platform, channel); !valid) {
    if (release->platform != platform || release->channel != channel) {
      return report(with_hint(valid.error(), "документ для --platform " + release->platform +
                                                 " --channel " + release->channel)
                        .text());
    }
    return report(valid.error().text());
  }
  std::cout << "ok\n";
  return kOk;
}

}  // namespace

const Command kValidate = {
    .name = "validate",
    .summary = "check a release document (unsigned JSON) for a platform and channel",
    .description =
        "Reads FILE as a release document, as catalog prints it, and checks it for the platform\n"
        "and channel the way the launcher does: its size, paths, chunks, objects, hashes, the\n"
        "version and the game's executable. Prints \"ok\". For a signed document (NAME.signed) use\n"
        "verify.",
    .options = {{"platform", "P", true, "linux, windows or mac"}, {"channel", "C", true, "stable or beta"}},
    .operands = {{"FILE", "the release document"}},
    .example = "voskelin-release validate --platform linux --channel stable stable.json",
    .run = validate,
};

}  // namespace vk::tool
