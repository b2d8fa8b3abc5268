// The page and the icon compiled into the program are the files of the source tree, byte for
// byte, under their own names; beside the page, the script of its build settings.
#include "main/embedded.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/config.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

TEST(Embedded, EveryFileOfTheFolderWhole) {
  struct Table {
    const EmbeddedFile* files;
    fs::path folder;
    std::size_t generated;  // files made by the build
  };
  const Table tables[] = {
      {page_assets, fs::path(VK_SOURCE_DIR) / "ui", 1},
      {icon_files, fs::path(VK_SOURCE_DIR) / "icons", 0},
  };
  for (const auto& [table, folder, generated] : tables) {
    std::size_t count = 0;
    for (const EmbeddedFile* file = table; !file->name.empty(); ++file) ++count;
    std::size_t expected = generated;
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
  const EmbeddedFile* settings = find_embedded(page_assets, "settings.js");
  ASSERT_NE(settings, nullptr);
  std::string store = "window.pageSettings = Object.freeze({ storeName: \"" + std::string(config::store_name) + "\" });";
  EXPECT_NE(settings->bytes.find(store), std::string_view::npos) << settings->bytes;
  EXPECT_EQ(find_embedded(page_assets, "missing.html"), nullptr);
  EXPECT_EQ(mime_type("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type("cover.png"), "image/png");
}

}  // namespace
}  // namespace vk
