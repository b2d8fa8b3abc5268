// Launcher updates for tests: a signed manifest and its archive as the release host serves them
// under "/download/", and the bundle file the launcher stores them in.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/signing.h"

namespace vk::test {

struct LauncherRelease {
  std::string signed_manifest;  // "launcher.signed"
  std::string archive;          // "voskelin-launcher-linux.zip"
};

// A zip archive whose one entry "voskelin-launcher" holds `program` (mode 0755).
std::string launcher_archive(std::string_view program);

// `version` of `archive` for "linux", signed with `key`.
LauncherRelease launcher_release(const TestKey& key, std::string_view version, std::string archive);

// A launcher whose program is the shell script `script` (after "#!/bin/sh\n").
LauncherRelease script_release(const TestKey& key, std::string_view version, std::string_view script);

// Writes both files into `folder`, the folder that the release server serves as "/download".
void publish_launcher(const std::filesystem::path& folder, const LauncherRelease& release);

// Stores `release` as "launcher.bundle" in the launcher folder `folder`.
void store_bundle(const std::filesystem::path& folder, const LauncherRelease& release);

}  // namespace vk::test
