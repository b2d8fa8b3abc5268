#include "lib/verify.h"

#include <vector>

#include "base/digest.h"
#include "base/text.h"
#include "os/folder.h"

namespace vk {

Result<void> verify_file(const std::filesystem::path& folder, const Asset& asset) {
  // Only a regular file counts, reached without following a link: a link inside the folder would
  // let bytes from anywhere pass for the build.
  // The path comes from the release document: shown only as printable text.
  auto root = os::Folder::open(folder);
  if (!root) return fail("Нет файла " + printable(asset.path), root.error());
  auto file = os::open_below(*root, asset.path);
  if (!file) return fail("Нет файла " + printable(asset.path), file.error());
  std::vector<std::uint8_t> buffer(1024 * 1024);
  Sha256 sha;
  std::uint64_t count = 0;
  for (;;) {
    auto n = file->read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    sha.update(std::span(buffer).first(*n));
    count += *n;
  }
  if (count != asset.size || sha.finish() != asset.hash) return fail("Повреждён файл " + printable(asset.path));
  return {};
}

Result<void> verify(const std::filesystem::path& folder, const Release& release) {
  for (const Asset& asset : release.files) VK_TRY(verify_file(folder, asset));
  return {};
}

}  // namespace vk
