// Files compiled into the program (cmake/embed.cmake): the page's assets and the icon.
#pragma once
#include <string_view>

namespace vk {

// One file; a table of them ends with an entry whose name is empty.
struct EmbeddedFile {
  std::string_view name;   // the path below its folder, "/" between the parts
  std::string_view bytes;
};

// The page of ui/ ("index.html", "app.js", ...) and the window icon ("icon.png").
extern const EmbeddedFile page_assets[];
extern const EmbeddedFile icon_files[];

// The file called `name` in `table`, or nullptr.
inline const EmbeddedFile* find_embedded(const EmbeddedFile* table, std::string_view name) {
  for (; !table->name.empty(); ++table) {
    if (table->name == name) return table;
  }
  return nullptr;
}

// The MIME type that a file of this name is served with.
std::string_view mime_type(std::string_view name);

}  // namespace vk
