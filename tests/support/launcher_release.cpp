/*
 * Builds signed launcher updates out of the updater's own pack, write and bundle functions, so the
 * tests use the formats that code produces. A program is packed, its digest goes into a manifest,
 * the manifest is signed, and the pair is written either as two files to download or as one stored
 * bundle.
 */
#include "tests/support/launcher_release.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "self_update/archive.h"
#include "self_update/manifest.h"
#include "self_update/update.h"
#include "tests/support/temp_dir.h"

namespace vk::test {

std::string launcher_archive(std::string_view program) {
  auto archive = self_update::pack({{"voskelin-launcher", std::string(program)}});
  EXPECT_TRUE(archive) << archive.error().text();
  // A failed pack has already failed the test; the empty string lets it run on.
  return archive.value_or("");
}

LauncherRelease launcher_release(const TestKey& key, std::string_view version, std::string archive) {
  // The digest must be taken before the archive is moved away in the return below.
  self_update::Manifest manifest{"voskelin-launcher-v1", std::string(version), {{"linux", digest(archive)}}};
  return {sign_document(key, self_update::write(manifest)), std::move(archive)};
}

LauncherRelease script_release(const TestKey& key, std::string_view version, std::string_view script) {
  return launcher_release(key, version, launcher_archive("#!/bin/sh\n" + std::string(script)));
}

void publish_launcher(const std::filesystem::path& folder, const LauncherRelease& release) {
  write_file(folder / "launcher.signed", release.signed_manifest);
  write_file(folder / "voskelin-launcher-linux.zip", release.archive);
}

void store_bundle(const std::filesystem::path& folder, const LauncherRelease& release) {
  write_file(folder / "launcher.bundle", self_update::bundle(release.signed_manifest, release.archive));
}

}  // namespace vk::test
