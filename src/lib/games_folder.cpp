/*
 * Keeps two small JSON files in the launcher folder under the data folder: games.json names the
 * games folder and move.json records a move under way. Reads go through read_object() and
 * absolute_path(), which tell a missing file from a bad one; writes go through save_object(),
 * which creates the launcher folder first. Nothing is cached, so every call works from the disk.
 * The two files are written separately, and the order between them is up to the caller.
 */
#include "lib/games_folder.h"

#include <system_error>

#include "base/json.h"
#include "os/path_text.h"
#include "os/system_error.h"
#include "os/whole_file.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxSetting = 64 * 1024;

fs::path launcher_folder(const fs::path& data) { return data / "launcher"; }

// The JSON object of a small file of the launcher folder; nullopt when the file is missing.
Result<std::optional<json::Value>> read_object(const fs::path& path) {
  std::error_code ec;
  // Links are not followed, so a dangling one counts as present and goes on to the read instead of
  // passing for a missing file. Other status errors go on to the read as well.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::nullopt;
  VK_TRY_ASSIGN(auto text, os::read_file(path, kMaxSetting));
  VK_TRY_ASSIGN(auto value, json::parse(text));
  if (!value.is_object()) return fail(os::path_text(path) + ": expected an object");
  return std::optional<json::Value>(std::move(value));
}

Result<fs::path> absolute_path(const json::Value& object, const char* key, const fs::path& file) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string())
    return fail(os::path_text(file) + ": \"" + key + "\" must be a string");
  fs::path path = os::to_path(it->get<std::string>());
  if (!path.is_absolute()) return fail(os::path_text(file) + ": \"" + key + "\" must be an absolute path");
  // Normalised as text alone, without touching the disk: /a/../b becomes /b even where /a is a
  // link.
  return path.lexically_normal();
}

Result<void> save_object(const fs::path& data, const char* name, const json::Value& object) {
  std::error_code ec;
  fs::create_directories(launcher_folder(data), ec);
  if (ec) return std::unexpected(os::system_error("create", launcher_folder(data), ec));
  return os::save(launcher_folder(data) / name, json::write(object));
}

}  // namespace

Result<fs::path> games_folder(const fs::path& data) {
  const fs::path file = launcher_folder(data) / "games.json";
  // A damaged file is an error and does not fall back to the default, which could point at a
  // different folder than the player chose.
  VK_TRY_ASSIGN(auto object, read_object(file));
  if (!object) return data / "games";
  return absolute_path(*object, "path", file);
}

Result<void> set_games_folder(const fs::path& data, const fs::path& games) {
  json::Value object = json::Value::object();
  // A relative path is not refused here, but games_folder() would then fail on the saved file, so
  // the caller must pass an absolute one.
  object["path"] = os::path_text(games.lexically_normal());
  return save_object(data, "games.json", object);
}

Result<std::optional<Move>> pending_move(const fs::path& data) {
  const fs::path file = launcher_folder(data) / "move.json";
  VK_TRY_ASSIGN(auto object, read_object(file));
  if (!object) return std::nullopt;
  // Both paths must be present and absolute; half a record is an error, not an absent move.
  VK_TRY_ASSIGN(auto from, absolute_path(*object, "from", file));
  VK_TRY_ASSIGN(auto to, absolute_path(*object, "to", file));
  return std::optional<Move>(Move{std::move(from), std::move(to)});
}

Result<void> record_move(const fs::path& data, const std::optional<Move>& move) {
  if (!move) {
    std::error_code ec;
    // Removing a file that doesn't exist sets no error, so clearing a record twice is fine at this
    // step.
    fs::remove(launcher_folder(data) / "move.json", ec);
    if (ec) return std::unexpected(os::system_error("remove", launcher_folder(data) / "move.json", ec));
    // The removal is a change to the folder, so it is the folder that gets synced.
    return os::sync_folder(launcher_folder(data));
  }
  json::Value object = json::Value::object();
  // Written as given, while pending_move() normalises on reading, so a path with ".." in it comes
  // back in another form and the two Move values compare unequal.
  object["from"] = os::path_text(move->from);
  object["to"] = os::path_text(move->to);
  return save_object(data, "move.json", object);
}

}  // namespace vk
