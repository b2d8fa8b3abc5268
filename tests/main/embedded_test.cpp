// The page and the icon compiled into the program are the files of the source tree, byte for
// byte, under their own names.
#include "main/embedded.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

TEST(Embedded, EveryFileOfTheFolderWhole) {
  const std::pair<const EmbeddedFile*, fs::path> tables[] = {
      {page_assets, fs::path(VK_SOURCE_DIR) / "ui"},
      {icon_files, fs::path(VK_SOURCE_DIR) / "icons"},
  };
  for (const auto& [table, folder] : tables) {
    std::size_t count = 0;
    for (const EmbeddedFile* file = table; !file->name.empty(); ++file) ++count;
    std::size_t expected = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (!entry.is_regular_file() || entry.path().extension() == ".ico") continue;
      ++expected;
      std::string name = entry.path().filename().string();
      SCOPED_TRACE(name);
      const EmbeddedFile* file = find_embedded(table, name);
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(file->bytes, test::read_file(entry.path()));
    }
    EXPECT_EQ(count, expected) << folder;
  }
  EXPECT_EQ(find_embedded(page_assets, "missing.html"), nullptr);
  EXPECT_EQ(mime_type("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type("cover.png"), "image/png");
}

}  // namespace
}  // namespace vk
