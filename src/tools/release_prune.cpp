// voskelin-release prune: the objects that no kept release document names leave the publication
// folder, with the documents of older versions past the number kept.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>
#include <vector>

#include "base/version.h"
#include "lib/feed.h"
#include "lib/release.h"
#include "os/path_text.h"
#include "os/whole_file.h"
#include "tools/release_tool.h"

namespace vk::tool {

namespace fs = std::filesystem;

// Builds the path of a history document from its three parts: channel "beta", platform "linux" and
// version "1.4.0" give folder/history/beta-linux/1.4.0.signed. prune() depends on this layout,
// since it takes a directory under history to be one channel and platform pair and counts the
// versions to keep inside it.
fs::path history_path(const fs::path& folder, std::string_view channel, std::string_view platform,
                      std::string_view version) {
  return folder / "history" / os::to_path(fmt::format("{}-{}", channel, platform)) / os::to_path(fmt::format("{}.signed", version));
}

// Saves `body` at `path`, first making the channel and platform folder, which does not exist
// before the first document of that pair. create_directories() leaves `ec` clear when the folder
// is already there, so later calls pass through.
Result<void> keep_in_history(const fs::path& path, std::string_view body) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("Не удалось создать " + os::path_text(path.parent_path()) + ": " + ec.message());
  return os::save(path, body);
}

namespace {

// A release document of the folder and the objects it names.
struct Document {
  // Kept so that prune() can remove the file after sorting and counting are done.
  fs::path path;
  VersionNumber version;
  // Hashes as text, the form in which prune() compares them with the file names in objects.
  std::set<std::string> objects;
};

// The release in a signed document of the folder, read without checking its signature: only
// what it names is needed, and the folder is the publisher's own.
Result<Document> read_document(const fs::path& path) {
  auto body = os::read_file(path, kMaxSignedDocument);
  if (!body) return fail("Не удалось прочитать " + os::path_text(path), body.error());
  // The signature comes first in the file, so the release starts at byte kSignatureSize. A file no
  // longer than that holds no release and becomes an error here, which also keeps substr() from
  // being asked for a start past the end.
  auto release = body->size() > kSignatureSize ? Release::read(std::string_view(*body).substr(kSignatureSize))
                                               : Result<Release>(std::unexpected(Error("Пустой выпуск")));
  if (!release) return fail(os::path_text(path) + " не подписанный документ выпуска; ничего не удалено", release.error());
  Document document{path, *number(release->version), {}};
  for (const Asset& asset : release->files) {
    // Chunks and patches both lie in the objects folder, so both kinds of hash have to be
    // collected; leaving out either would make prune() delete files that a kept release still
    // names.
    for (const Chunk& object : asset.objects) document.objects.insert(object.hash.str());
    for (const Patch& patch : asset.patches) document.objects.insert(patch.hash.str());
  }
  return document;
}

// The regular files directly in `folder` whose names end with `extension`, sorted.
Result<std::vector<fs::path>> files_in(const fs::path& folder, std::string_view extension) {
  std::vector<fs::path> found;
  std::error_code ec;
  // The loop ends either at the last entry or on the first error, and `ec` afterwards tells which.
  // A folder that does not exist gives an empty list and no error.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    // is_regular_file() follows links, so the separate is_symlink() test is what keeps a link to a
    // regular file out of the list.
    if (it->path().extension() == os::to_path(extension) && !it->is_symlink(kind) && it->is_regular_file(kind)) {
      found.push_back(it->path());
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail("Не удалось прочитать папку " + os::path_text(folder) + ": " + ec.message());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Accepts exactly 64 lowercase hex digits. prune() passes over a file whose name fails this test,
// so a stray note or a name with uppercase digits stays in the objects folder and is not counted.
bool is_object_name(const std::string& name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// In the units of the progress bar and of publish's summary: megabytes of a million bytes.
std::string megabytes(std::uint64_t bytes) {
  // One decimal is shown: 12345678 bytes become "12.3 МБ".
  return fmt::format("{:.1f} МБ", static_cast<double>(bytes) / 1e6);
}

// Works in three stages under one lock: collect the hashes that kept documents name, remove the
// documents past the number kept, then remove the object files whose names were not collected. The
// collecting has to be complete before the first document or object is removed, because an object
// may be shared by several releases.
int prune(const Args& args) {
  const std::string keep_text = *args.get("keep");
  std::size_t keep = 0;
  auto [end, parsed] = std::from_chars(keep_text.data(), keep_text.data() + keep_text.size(), keep);
  // Comparing `end` with the end of the text refuses trailing characters: "3x" parses as 3 but
  // stops before the x. A minus sign does not parse for an unsigned type, a number too large sets
  // an error code, and 0 is refused separately.
  if (parsed != std::errc{} || end != keep_text.data() + keep_text.size() || keep == 0) {
    return report(fmt::format("--keep: нужно, сколько документов каждого канала и платформы оставить, 1 или "
                              "больше, а не \"{}\"",
                              keep_text));
  }
  const fs::path folder = os::to_path(args.positional[0]);
  std::error_code ec;
  // A folder without objects is taken for a mistyped path, and the run stops before locking or
  // removing anything in it.
  if (!fs::is_directory(folder / "objects", ec)) {
    return report(fmt::format("{} не папка публикации: в ней нет папки objects", os::path_text(folder)));
  }
  // Taken before the first document is read and held in this local until prune() returns.
  // Otherwise a publish could add a document after the reading, and its objects would be deleted
  // as unnamed.
  auto lock = lock_publication(folder);
  if (!lock) return report(lock.error().text());

  // Every document is read before anything is removed: one that cannot be read stops it all.
  std::set<std::string> named;
  auto current = files_in(folder, ".signed");
  if (!current) return report(current.error().text());
  // Documents directly in the folder are the ones served now; their objects are kept whatever
  // their version, and they do not count towards --keep.
  for (const fs::path& path : *current) {
    // The launcher's own files and the key chain name no object.
    if (path.filename() == "launcher.signed" || path.filename() == "keys.signed") continue;
    auto document = read_document(path);
    if (!document) return report(document.error().text());
    named.insert(document->objects.begin(), document->objects.end());
  }
  std::vector<fs::path> dropped;
  for (fs::directory_iterator it(folder / "history", ec), end_it; !ec && it != end_it; it.increment(ec)) {
    std::error_code kind;
    if (it->is_symlink(kind) || !it->is_directory(kind)) continue;
    // lock_publication() clears temporary files from the objects folder, so the history folders
    // are cleared here, under the same lock.
    if (auto removed = os::remove_temporaries(it->path()); !removed) return report(removed.error().text());
    auto paths = files_in(it->path(), ".signed");
    if (!paths) return report(paths.error().text());
    std::vector<Document> documents;
    for (const fs::path& path : *paths) {
      auto document = read_document(path);
      if (!document) return report(document.error().text());
      documents.push_back(std::move(*document));
    }
    // Highest version first, compared as version numbers and not as file names: files_in() sorts
    // by text, which puts 1.10.0 before 1.9.0.
    std::sort(documents.begin(), documents.end(),
              [](const Document& a, const Document& b) { return a.version > b.version; });
    for (std::size_t i = 0; i < documents.size(); ++i) {
      // With --keep 3 and versions 1.6.0, 1.5.0, 1.4.0 and 1.3.0, indexes 0 to 2 add their objects
      // to `named` and 1.3.0 is dropped. An object of 1.3.0 that 1.5.0 also names stays.
      if (i < keep) {
        named.insert(documents[i].objects.begin(), documents[i].objects.end());
      } else {
        dropped.push_back(documents[i].path);
      }
    }
  }
  // A missing history folder is no error: nothing has been replaced yet, and the documents served
  // now are enough to decide.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return report("Не удалось прочитать папку " + os::path_text(folder / "history") + ": " + ec.message());
  }

  // The documents go first: a run cut off in between leaves objects that no document names,
  // which the next run removes, never a document without its objects.
  for (const fs::path& path : dropped) {
    // The error code is what counts, not the returned bool: a file that is already gone gives
    // false with no error, and the run goes on.
    if (fs::remove(path, ec); ec) return report("Не удалось удалить " + os::path_text(path) + ": " + ec.message());
  }
  std::size_t removed = 0, kept = 0;
  std::uint64_t removed_bytes = 0, kept_bytes = 0;
  for (fs::directory_iterator it(folder / "objects", ec), end_it; !ec && it != end_it; it.increment(ec)) {
    std::error_code kind;
    const std::string name = os::path_text(it->path().filename());
    if (!is_object_name(name) || it->is_symlink(kind) || !it->is_regular_file(kind)) continue;
    // Read before the removal, because the size is needed for the summary and cannot be read
    // afterwards.
    const std::uint64_t size = it->file_size(kind);
    if (named.contains(name)) {
      ++kept;
      kept_bytes += size;
      continue;
    }
    // The result goes to `kind`, since `ec` belongs to the iterator and is tested by the loop
    // condition and after the loop.
    if (fs::remove(it->path(), kind); kind) {
      return report("Не удалось удалить " + os::path_text(it->path()) + ": " + kind.message());
    }
    ++removed;
    removed_bytes += size;
  }
  if (ec) return report("Не удалось прочитать папку " + os::path_text(folder / "objects") + ": " + ec.message());
  std::string text = fmt::format(
      "Удалено объектов: {} ({}), документов прежних версий: {}.\nОставлено объектов: {} ({}).\n", removed,
      megabytes(removed_bytes), dropped.size(), kept, megabytes(kept_bytes));
  std::fputs(text.c_str(), stdout);
  return kOk;
}

}  // namespace

// parse() enforces this table before prune() runs: --keep is marked required and exactly one
// operand is listed. That is why prune() reads the option and positional[0] without a test; making
// either optional would need one there.
const Command kPrune = {
    .name = "prune",
    .summary = "удалить объекты, которые не называет ни один оставленный документ выпуска",
    .description =
        "Удаляет из PUB_DIR/objects каждый объект, который не называет ни один оставленный "
        "документ. Оставляются документы, которые отдаются сейчас "
        "(PUB_DIR/CHANNEL-PLATFORM.signed), и из прежних, которые publish и sign хранят в "
        "PUB_DIR/history/CHANNEL-PLATFORM/, N самых высоких версий каждого канала и платформы; "
        "остальные удаляются вместе со своими объектами. Игрок может быть посреди установки "
        "прежнего выпуска: оставляйте версии, которые ещё могут устанавливаться. Если какой-то "
        "документ не читается, не удаляется ничего. Собственные файлы лаунчера и всё, что не "
        "названо объектом, остаются на месте, а PUB_DIR на время работы занята.",
    .options = {{"keep", "N", true, "сколько документов каждого канала и платформы оставить (1 или больше)"}},
    .operands = {{"PUB_DIR", "папка публикации, записанная publish"}},
    .example =
        "voskelin-release prune --keep 3 pub/",
    .run = prune,
};

}  // namespace vk::tool
