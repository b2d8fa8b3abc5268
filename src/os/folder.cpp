// Reaching files below a folder, one name at a time through Folder, the same on every system.
#include "os/folder.h"

#include <optional>
#include <utility>

namespace vk::os {

namespace {

// Calls `then` with the folder that holds the last name of `relative` and that name, the folders
// on the way opened one by one as folder() does; `make` creates the missing ones and replaces an
// entry of the wrong kind.
template <typename Then>
auto at_parent(const Folder& root, std::string_view relative, bool make, Then then) -> decltype(then(root, relative)) {
  std::optional<Folder> inner;
  for (;;) {
    const Folder& at = inner ? *inner : root;
    auto slash = relative.find('/');
    if (slash == std::string_view::npos) return then(at, relative);
    std::string_view name = relative.substr(0, slash);
    if (make) {
      VK_TRY_ASSIGN(auto kind, at.kind(name));
      if (kind != Folder::Kind::folder && kind != Folder::Kind::missing) VK_TRY(at.remove(name));
    }
    VK_TRY_ASSIGN(auto next, make ? at.make_folder(name) : at.folder(name));
    inner = std::move(next);
    relative.remove_prefix(slash + 1);
  }
}

Result<File> reach(const Folder& root, std::string_view relative, bool make) {
  return at_parent(root, relative, make, [&](const Folder& at, std::string_view name) -> Result<File> {
    if (make) {
      VK_TRY_ASSIGN(auto kind, at.kind(name));
      if (kind != Folder::Kind::file && kind != Folder::Kind::missing) VK_TRY(at.remove(name));
    }
    return at.file(name, make ? File::Mode::read_write : File::Mode::read);
  });
}

}  // namespace

Result<File> open_below(const Folder& root, std::string_view relative) { return reach(root, relative, false); }

Result<File> make_below(const Folder& root, std::string_view relative) { return reach(root, relative, true); }

Result<void> remove_below(const Folder& root, std::string_view relative) {
  auto removed = at_parent(root, relative, false, [](const Folder& at, std::string_view name) { return at.remove(name); });
  if (!removed && removed.error().kind() == Error::Kind::missing) return {};
  return removed;
}

Linked link_below(const Folder& from, const Folder& to, std::string_view relative, unsigned mode, LinkWays ways) {
  auto linked = at_parent(from, relative, false, [&](const Folder& source, std::string_view name) -> Result<Linked> {
    return at_parent(to, relative, true, [&](const Folder& target, std::string_view) -> Result<Linked> {
      return source.link_into(target, name, mode, ways);
    });
  });
  return linked ? *linked : Linked::none;
}

}  // namespace vk::os
