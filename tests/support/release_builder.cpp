/*
 * Turns a list of files into a game folder, and a game folder into a signed release whose document
 * is saved under a name made of its channel and platform.
 */
#include "tests/support/release_builder.h"

#include <gtest/gtest.h>

#include "lib/catalog.h"
#include "os/whole_file.h"
#include "tests/support/temp_dir.h"

namespace vk::test {

void make_game(const std::filesystem::path& dir, const std::vector<GameFile>& files) {
  std::filesystem::create_directories(dir);
  for (const GameFile& file : files) write_file(dir / file.path, file.bytes);
}

Result<Release> publish(const std::filesystem::path& game_dir, const std::filesystem::path& pub_dir,
                        std::string_view platform, std::string_view channel,
                        std::string_view version, const ed25519::SecretKey& secret_key,
                        std::string_view title, std::string_view notes) {
  auto release = catalog(game_dir, pub_dir, std::string(platform), std::string(channel),
                         std::string(version), std::string(title), std::string(notes));
  if (!release) return release;
  // The document is written out once and that one string is both signed and saved, because the
  // signature covers these exact bytes.
  std::string document = release->write();
  ed25519::Signature signature = ed25519::sign(secret_key, document);
  std::string body(signature.begin(), signature.end());
  body += document;
  // Channel "stable" on platform "linux" gives stable-linux.signed, so a second publish of the
  // same pair takes the place of the first.
  VK_TRY(os::save(pub_dir / (std::string(channel) + "-" + std::string(platform) + ".signed"), body));
  return release;
}

}  // namespace vk::test
