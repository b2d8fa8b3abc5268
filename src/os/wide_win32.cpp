// UTF-8 and UTF-16 at the system's boundary, long paths and the system's errors on Windows.
#include "os/wide_win32.h"

#include <vector>

namespace vk::os {
namespace fs = std::filesystem;

// The first call, given no output, returns the number of UTF-16 units needed; the second fills a
// string of that size. Empty text returns early because the API treats a length of zero as an
// error.
std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The explicit length means the view needs no terminator and the count includes none: the two
  // bytes C3 A9 give a size of 1.
  int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  }
  return out;
}

// Slashes must be gone before long_path() adds its prefix, because Windows does not turn "/" into
// "\" in a "\\?\" path.
std::wstring native_text(const fs::path& path) {
  std::wstring text = path.native();
  for (wchar_t& c : text) {
    if (c == L'/') c = L'\\';
  }
  return text;
}

// Goes through UTF-16 because fs::path would read a narrow string in the system's code page, not
// as UTF-8.
fs::path to_path(std::string_view text) { return fs::path(wide(text)); }

std::string path_text(const fs::path& path) { return utf8(path.native()); }

// "C:/a/../b" becomes "\\?\C:\b", and "//srv/share/x" becomes "\\?\UNC\srv\share\x". If the full
// name cannot be had, the text is returned without a prefix.
std::wstring long_path(const fs::path& path) {
  std::wstring text = native_text(path);
  if (text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\")) return text;
  DWORD size = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
  if (size == 0) return text;
  std::wstring full(size, L'\0');
  DWORD got = GetFullPathNameW(text.c_str(), size, full.data(), nullptr);
  // The measuring call counts the terminator, a successful one does not, so a good result is below
  // `size`. Anything else means the name outgrew the buffer in between, as when the current folder
  // changes.
  if (got == 0 || got >= size) return text;
  full.resize(got);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

fs::path from_native(std::wstring_view text) { return fs::path(std::wstring(text)); }

Error windows_error(std::string_view call, const fs::path& path, unsigned long code) {
  wchar_t* buffer = nullptr;
  // The system allocates the text and stores its address in `buffer`, hence the cast. Inserts such
  // as %1 are left alone because no arguments are given for them.
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // Without an English text, language 0 lets Windows choose one; if that fails too, the bare
  // number is reported.
  if (length == 0) {
    length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                            nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  std::string text = length != 0 ? utf8(std::wstring_view(buffer, length)) : "Windows error " + std::to_string(code);
  if (buffer != nullptr) LocalFree(buffer);
  // System texts end in a full stop and a line break, which would split a longer message: "Access
  // is denied.\r\n" becomes "Access is denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return call_error(call, path, Error(std::move(text), missing ? Error::Kind::missing : Error::Kind::other));
}

HANDLE open_entry(const fs::path& path, DWORD access, DWORD disposition, DWORD flags) {
  HANDLE handle = CreateFileW(long_path(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, disposition, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | flags,
                              nullptr);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

Result<EntryKind> entry_kind(HANDLE handle, const fs::path& path) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    return std::unexpected(last_error("stat", path));
  }
  // Tested before the folder attribute because a junction carries both: attributes 0x410 must give
  // link, or a caller would take it for a real folder.
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::link;
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::folder;
  if (GetFileType(handle) != FILE_TYPE_DISK) return EntryKind::other;
  return EntryKind::file;
}

namespace {

// Translating to a Win32 code first lets windows_error() find the text and recognise a missing
// entry.
Error status_error(std::string_view call, const fs::path& path, NTSTATUS status) {
  return windows_error(call, path, RtlNtStatusToDosError(status));
}

}  // namespace

namespace {

// The name `name` below the open folder `folder`, as the native calls take it; false for a name
// of more than one part (a separator or a step up would reach past `folder`).
struct RelativeName {
  // `attributes` points to `object`, which points into `text`, so after set() the struct must stay
  // where it is, with `text` unchanged, until the native call returns.
  std::wstring text;
  UNICODE_STRING object{};
  OBJECT_ATTRIBUTES attributes{};

  bool set(HANDLE folder, std::string_view name) {
    text = wide(name);
    // The length limit keeps the byte count within a USHORT: 32767 units are 65534 bytes, while
    // 32768 would wrap to 0.
    if (name.empty() || name == "." || name == ".." || text.find_first_of(L"/\\") != std::wstring::npos ||
        text.size() > 0x7fff) {
      return false;
    }
    object.Buffer = text.data();
    object.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
    object.MaximumLength = object.Length;
    // With `folder` as the root, the name is looked up from the open handle, so renaming the
    // folder's path meanwhile does not redirect it.
    InitializeObjectAttributes(&attributes, &object, OBJ_CASE_INSENSITIVE, folder, nullptr);
    return true;
  }
};

}  // namespace

extern "C" NTSTATUS NTAPI NtQueryAttributesFile(POBJECT_ATTRIBUTES attributes, PFILE_BASIC_INFORMATION info);

Result<OwnedHandle> open_at(HANDLE folder, std::string_view name, const fs::path& path, DWORD access, ULONG disposition,
                            ULONG options) {
  RelativeName relative;
  if (!relative.set(folder, name)) {
    SetLastError(ERROR_INVALID_NAME);
    return std::unexpected(windows_error("open", path, ERROR_INVALID_NAME));
  }
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  // Synchronous I/O on the handle requires SYNCHRONIZE, and entry_kind() needs
  // FILE_READ_ATTRIBUTES, so both are added whatever the caller asks for. `path` serves only the
  // error text.
  NTSTATUS status = NtCreateFile(&handle, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &relative.attributes, &io, nullptr,
                                 FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 disposition,
                                 options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT,
                                 nullptr, 0);
  if (status < 0) {
    // The error is built first because formatting it calls the system, which may change the last
    // error set on the next line.
    Error error = status_error("open", path, status);
    SetLastError(RtlNtStatusToDosError(status));
    return std::unexpected(std::move(error));
  }
  return OwnedHandle(handle);
}

Result<EntryKind> entry_kind_at(HANDLE folder, std::string_view name, HANDLE handle, const fs::path& path) {
  auto kind = entry_kind(handle, path);
  if (!kind || *kind == EntryKind::link) return kind;
  // Wine opens what a Unix symbolic link names even when asked not to, but shows the link in the
  // attributes of the name: a link there is one, whatever the handle says.
  RelativeName relative;
  FILE_BASIC_INFORMATION info{};
  // If the lookup by name fails, the kind read from the handle stands.
  if (relative.set(folder, name) && NtQueryAttributesFile(&relative.attributes, &info) >= 0 &&
      (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return EntryKind::link;
  }
  return kind;
}

Result<void> list_folder(HANDLE folder, const fs::path& path, const std::function<Result<void>(const ListedEntry&)>& visit) {
  alignas(8) static thread_local unsigned char buffer[64 * 1024];
  // The restart class begins at the first entry even if this handle was listed before; the later
  // rounds continue from there.
  for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;; kind = FileIdBothDirectoryInfo) {
    if (!GetFileInformationByHandleEx(folder, kind, buffer, sizeof buffer)) {
      if (GetLastError() == ERROR_NO_MORE_FILES) return {};
      return std::unexpected(last_error("", path));
    }
    for (std::size_t at = 0;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
      // FileNameLength counts bytes and the name has no terminator, so the view's length is half
      // of it.
      std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        ListedEntry entry{utf8(name), info->FileAttributes, static_cast<std::uint64_t>(info->EndOfFile.QuadPart),
                          static_cast<std::uint64_t>(info->FileId.QuadPart)};
        VK_TRY(visit(entry));
      }
      // A zero offset marks the last record of this batch, not of the folder; the outer loop asks
      // for more until ERROR_NO_MORE_FILES.
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
  }
}

// Windows 10's classes, which mingw-w64's headers declare for no _WIN32_WINNT value they accept.
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

Result<void> delete_open(HANDLE handle, const fs::path& path) {
  FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                                 FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
  // Needs a handle opened with DELETE access, as does the plain removal below. Any failure here
  // leads to that fallback.
  if (SetFileInformationByHandle(handle, kDispositionInfoEx, &posix, sizeof posix)) return {};
  // Volumes without POSIX semantics (and older systems) refuse a read-only file's removal.
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    // The times stay zero, which tells Windows to leave them unchanged.
    FILE_BASIC_INFO change{};
    change.FileAttributes = basic.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
    // Zero attributes would also mean "no change", so a file whose only attribute was read-only
    // gets NORMAL instead.
    if (change.FileAttributes == 0) change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(handle, FileBasicInfo, &change, sizeof change);
  }
  FILE_DISPOSITION_INFO plain{TRUE};
  if (!SetFileInformationByHandle(handle, FileDispositionInfo, &plain, sizeof plain)) {
    return std::unexpected(last_error("remove", path));
  }
  return {};
}

namespace {

// Tries the deepest folder first and climbs only when a parent is missing. With just C:\a present,
// C:\a\b\c fails, the recursion creates C:\a\b, and then c is created. Returns a Win32 code,
// ERROR_SUCCESS included.
DWORD make_folders_of(const std::wstring& path) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return ERROR_SUCCESS;
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) {
    // A drive's root refuses creation with "access denied": what is there decides.
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
    }
    return code;
  }
  if (code != ERROR_PATH_NOT_FOUND) return code;
  std::size_t slash = path.find_last_of(L'\\');
  // The prefix and drive take indexes 0 to 6, so a last backslash at 6 means the parent is the
  // root, and the climb ends.
  if (slash == std::wstring::npos || slash < 7) return code;  // past "\\?\C:\"
  if (DWORD parent = make_folders_of(path.substr(0, slash)); parent != ERROR_SUCCESS) return parent;
  return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS ? ERROR_SUCCESS : GetLastError();
}

}  // namespace

Result<void> make_folders(const fs::path& path) {
  // make_folders_of() splits at backslashes and counts on the prefix's length, so it needs this
  // form. Trailing backslashes are cut so that the last part is a real name.
  std::wstring text = long_path(path);
  while (text.size() > 7 && text.back() == L'\\') text.pop_back();
  if (DWORD code = make_folders_of(text); code != ERROR_SUCCESS) return std::unexpected(windows_error("create", path, code));
  return {};
}

}  // namespace vk::os
