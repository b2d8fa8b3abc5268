// Unpacking the launcher archive from memory: only the required entries are ever written, whatever
// the archive holds (the Windows build runs these cases too).
#include "self_update/archive.h"

#include <gtest/gtest.h>

#include "self_update/manifest.h"
#include "tests/support/temp_dir.h"

namespace vk::self_update {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string_view> kLinux = {"voskelin-launcher"};
// Cases with these two names show that a refusal can leave a file behind: when the loader is
// missing or takes the total over the limit, the executable is already in the destination and
// stays there.
const std::vector<std::string_view> kWindows = {"voskelin-launcher.exe", "WebView2Loader.dll"};

// A failed pack is recorded without stopping the test, since ASSERT needs a void function; the
// case then goes on with an empty archive.
std::string packed(const std::vector<ZipEntry>& entries) {
  auto archive = pack(entries);
  EXPECT_TRUE(archive) << archive.error().text();
  return archive.value_or("");
}

TEST(Unpack, WritesOnlyTheRequiredEntriesOrRefusesTheArchive) {
  const std::string program = "#!/bin/sh\nexit 0\n";
  // Exactly at the limit, so this passes and one byte more is refused. The limit covers the
  // required files together: `big` for the executable plus the one byte "d" for the loader is too
  // much.
  const std::string big(kMaxArchive, 'x');
  // Stored, not deflated (the last field is false), so the text "exit" can be found in the
  // archive's bytes. Changing one letter there leaves the recorded CRC as it was, and it no longer
  // matches the data.
  std::string crc_broken = packed({{"voskelin-launcher", program, 0100755, false}});
  crc_broken[crc_broken.find("exit")] = 'E';

  struct Case {
    const char* name;
    std::string archive;
    std::vector<std::string_view> names;
    std::string error;                 // empty: unpacked
    std::vector<std::string> written;  // the destination's entries afterwards
  };
  // The third field of an entry is its Unix mode with the file type: 040755 is a folder and
  // 0120777 a symbolic link, whose data is the target. A link under a required name refuses the
  // archive, while one under another name is passed over.
  const Case cases[] = {
      {"deflated", packed({{"voskelin-launcher", program}}), kLinux, "", {"voskelin-launcher"}},
      {"stored", packed({{"voskelin-launcher", program, 0100644, false}}), kLinux, "", {"voskelin-launcher"}},
      {"other entries are never written",
       packed({{"README", "x"}, {"bin/", ""}, {"bin/voskelin-launcher", "y"}, {"voskelin-launcher", program},
               {"../escape", "z"}, {"link", "/etc/passwd", 0120777}}),
       kLinux, "", {"voskelin-launcher"}},
      {"the executable in a folder", packed({{"bin/voskelin-launcher", program}}), kLinux, "No such file", {}},
      {"another case", packed({{"Voskelin-Launcher", program}}), kLinux, "No such file", {}},
      {"a folder of that name", packed({{"voskelin-launcher/", ""}}), kLinux, "No such file", {}},
      {"recorded as a folder", packed({{"voskelin-launcher", program, 040755}}), kLinux, "Повреждён архив лаунчера", {}},
      {"a link", packed({{"voskelin-launcher", "/bin/sh", 0120777}}), kLinux, "Повреждён архив лаунчера", {}},
      {"empty", packed({{"voskelin-launcher", ""}}), kLinux, "Повреждён архив лаунчера", {}},
      {"not a zip archive", program, kLinux, "Not a zip archive", {}},
      {"CRC mismatch", crc_broken, kLinux, "CRC error", {}},
      {"64 MiB", packed({{"voskelin-launcher", big}}), kLinux, "", {"voskelin-launcher"}},
      {"over 64 MiB", packed({{"voskelin-launcher", big + "x"}}), kLinux, "Слишком большой файл обновления", {}},
      {"both files", packed({{"WebView2Loader.dll", "d"}, {"voskelin-launcher.exe", "e"}}), kWindows, "",
       {"WebView2Loader.dll", "voskelin-launcher.exe"}},
      {"both over 64 MiB together", packed({{"voskelin-launcher.exe", big}, {"WebView2Loader.dll", "d"}}), kWindows,
       "Слишком большой файл обновления", {"voskelin-launcher.exe"}},
      {"the loader missing", packed({{"voskelin-launcher.exe", "e"}}), kWindows, "No such file",
       {"voskelin-launcher.exe"}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // Not created here, so each case starts with no destination folder.
    fs::path to = dir / "to";
    auto result = unpack(c.archive, to, c.names);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().text();
    } else {
      // Stops the whole test, because the next line may read the error only of a failed result.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text(), c.error) << c.name;
    }
    // A refusal may come before the folder exists, which counts as nothing written. The comparison
    // depends on order, so `written` must list names as test::entries returns them.
    EXPECT_EQ(fs::exists(to) ? test::entries(to) : std::vector<std::string>{}, c.written) << c.name;
  }
}

}  // namespace
}  // namespace vk::self_update
