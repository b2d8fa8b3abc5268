/*
 * Reads chosen files out of a zip archive held in memory into a folder, and builds such archives
 * in memory, both through libzip. Unpacking locates each name, rejects folders, links and empty
 * entries, reads the content under one shared size budget and only then writes it. Packing writes
 * into a growable memory source and reads the finished bytes back from it. Much of the order
 * follows libzip's ownership rules: who frees a source changes once an archive accepts it, and an
 * archive's error must be read before the archive is discarded.
 */
#include "self_update/archive.h"

#include <zip.h>

#include <memory>

#include "os/path_text.h"
#include "os/system_error.h"
#include "os/whole_file.h"
#include "self_update/manifest.h"

namespace vk::self_update {
namespace {

// Discarding closes the archive without writing anything, which suits one opened only for reading.
struct Discard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct Close {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct Free {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using Archive = std::unique_ptr<zip_t, Discard>;
using Entry = std::unique_ptr<zip_file_t, Close>;
using Source = std::unique_ptr<zip_source_t, Free>;

// Takes over `error`: the text is read before zip_error_fini() releases it, so the caller must not
// finish it again.
Error zip_failure(zip_error_t* error) {
  Error out(zip_error_strerror(error));
  zip_error_fini(error);
  return out;
}

Error zip_failure(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  return zip_failure(&error);
}

// The error still belongs to the archive, so it is not finished here.
Error archive_failure(zip_t* archive) { return Error(zip_error_strerror(zip_get_error(archive))); }

// A folder or a link by what the archive records: the Unix file type where it keeps one, the
// MS-DOS folder attribute otherwise.
bool folder_or_link(zip_t* archive, zip_uint64_t index, std::string_view name) {
  if (name.ends_with('/') || name.ends_with('\\')) return true;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  // Attributes that cannot be read count as those of a plain file.
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  if (system == ZIP_OPSYS_UNIX) {
    // The Unix file type as the format records it, the same numbers whatever the host.
    constexpr zip_uint32_t kType = 0170000, kFolder = 0040000, kLink = 0120000;
    // The Unix mode sits in the upper 16 bits: a link with mode 0120777 gives 0120000 here.
    zip_uint32_t type = (attributes >> 16) & kType;
    return type == kFolder || type == kLink;
  }
  return system == ZIP_OPSYS_DOS && (attributes & 0x10) != 0;
}

// The entry's content, at most `budget` bytes ("Слишком большой файл обновления" beyond).
Result<std::string> read_entry(zip_t* archive, zip_uint64_t index, std::size_t budget) {
  zip_stat_t stat;
  if (zip_stat_index(archive, index, 0, &stat) != 0) return std::unexpected(archive_failure(archive));
  // Other methods are refused even where the libzip build could decompress them.
  if ((stat.valid & ZIP_STAT_COMP_METHOD) != 0 && stat.comp_method != ZIP_CM_STORE &&
      stat.comp_method != ZIP_CM_DEFLATE) {
    return std::unexpected(zip_failure(ZIP_ER_COMPNOTSUPP));
  }
  Entry entry(zip_fopen_index(archive, index, 0));
  if (!entry) return std::unexpected(archive_failure(archive));
  // The recorded size only sizes the buffer; the limit holds whatever the entry really yields.
  std::size_t recorded = (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0;
  // The extra byte leaves room for the read that finds the end, so a correctly recorded size needs
  // no growth. It also lets an entry exceed the budget by one byte and be noticed.
  std::string content(std::min(budget, recorded) + 1, '\0');
  std::size_t size = 0;
  for (;;) {
    if (size == content.size()) {
      if (size > budget) break;
      // With a budget of 10 and a recorded size of 4, an overlong entry grows the buffer from 5 to
      // 10 to 11 bytes; once 11 are filled, the loop stops and the entry is refused.
      content.resize(std::min(budget + 1, content.size() * 2));
    }
    zip_int64_t n = zip_fread(entry.get(), content.data() + size, content.size() - size);
    if (n < 0) return std::unexpected(Error(zip_error_strerror(zip_file_get_error(entry.get()))));
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > budget) return fail("Слишком большой файл обновления");
  content.resize(size);
  return content;
}

}  // namespace

// The order matters: unpack() marks only the first name as executable.
std::vector<std::string_view> launcher_entries(std::string_view platform) {
  if (platform == "windows") return {"voskelin-launcher.exe", "WebView2Loader.dll"};
  return {"voskelin-launcher"};
}

Result<void> unpack(std::string_view bytes, const std::filesystem::path& folder,
                    const std::vector<std::string_view>& names) {
  zip_error_t error;
  zip_error_init(&error);
  // libzip does not copy `bytes`, so they must stay valid while the archive is open.
  Source source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error));
  if (!source) return std::unexpected(zip_failure(&error));
  // If opening fails, the source is still ours and its unique_ptr frees it; after success, freeing
  // it as well would be a double free.
  Archive archive(zip_open_from_source(source.get(), ZIP_RDONLY, &error));
  if (!archive) return std::unexpected(zip_failure(&error));
  source.release();  // the archive owns it now
  zip_error_fini(&error);

  std::size_t budget = kMaxArchive;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string name(names[i]);
    // Compares the name's bytes as stored, without guessing their encoding.
    zip_int64_t index = zip_name_locate(archive.get(), name.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return std::unexpected(archive_failure(archive.get()));
    auto at = static_cast<zip_uint64_t>(index);
    zip_stat_t stat;
    if (zip_stat_index(archive.get(), at, 0, &stat) != 0) return std::unexpected(archive_failure(archive.get()));
    // A recorded size of zero is refused before reading; an entry that records no size is caught
    // by the check on its content.
    if (folder_or_link(archive.get(), at, name) || ((stat.valid & ZIP_STAT_SIZE) != 0 && stat.size == 0)) {
      return fail("Повреждён архив лаунчера");
    }
    VK_TRY_ASSIGN(auto content, read_entry(archive.get(), at, budget));
    if (content.empty()) return fail("Повреждён архив лаунчера");
    // The limit covers all names together: what one entry uses is no longer there for the next.
    budget -= content.size();
    std::error_code ec;
    // Runs only after the content was read, so a bad first entry leaves no new folder behind. A
    // later failure leaves the files already written.
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(os::system_error("create", folder, ec));
    // Every entry is created new, never written through a link; only the first runs.
    VK_TRY(os::write_new_file(folder / os::to_path(name), content, i == 0));
  }
  return {};
}

Result<std::string> pack(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  Source source(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!source) return std::unexpected(zip_failure(&error));
  // A plain pointer, because a successful zip_close() frees the archive, while each failure below
  // must discard it.
  zip_t* archive = zip_open_from_source(source.get(), ZIP_TRUNCATE, &error);
  if (archive == nullptr) return std::unexpected(zip_failure(&error));
  zip_error_fini(&error);
  zip_source_keep(source.get());  // still ours after zip_close has written into it

  auto added = [&]() -> Result<void> {
    for (const ZipEntry& entry : entries) {
      zip_int64_t index = -1;
      if (entry.name.ends_with('/')) {
        index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
      } else {
        // The content is not copied; zip_close() reads it, so `entries` must stay unchanged until
        // then.
        zip_source_t* data = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
        if (data == nullptr) return std::unexpected(archive_failure(archive));
        index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
        // The archive owns `data` only once the add succeeds, so a failed add leaves it to be
        // freed here.
        if (index < 0) zip_source_free(data);
      }
      if (index < 0) return std::unexpected(archive_failure(archive));
      auto at = static_cast<zip_uint64_t>(index);
      // The mode goes where folder_or_link() looks for it: 0100755 shifted by 16 is 0x81ED0000.
      if (zip_set_file_compression(archive, at, entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0 ||
          zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, entry.mode << 16) != 0) {
        return std::unexpected(archive_failure(archive));
      }
    }
    return {};
  }();
  if (!added) {
    zip_discard(archive);
    return std::unexpected(added.error());
  }
  if (zip_close(archive) != 0) {
    // A failed close leaves the archive allocated and holding the error, so the text is taken
    // before discarding.
    Error failure = archive_failure(archive);
    zip_discard(archive);
    return std::unexpected(failure);
  }

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(source.get(), &stat) != 0 || zip_source_open(source.get()) != 0) {
    return std::unexpected(Error(zip_error_strerror(zip_source_error(source.get()))));
  }
  std::string out(stat.size, '\0');
  zip_int64_t n = zip_source_read(source.get(), out.data(), out.size());
  zip_source_close(source.get());
  // A short read counts as failure too, or the result would end in zero bytes.
  if (n < 0 || static_cast<zip_uint64_t>(n) != stat.size) return fail("the archive could not be read back");
  return out;
}

}  // namespace vk::self_update
