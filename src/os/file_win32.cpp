// An open file on Windows: a HANDLE for synchronous reads and writes.
#include "os/wide_win32.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "os/file.h"

namespace vk::os {
namespace {

// The most one call reads or writes: the system counts in 32 bits.
constexpr std::size_t kStep = 1u << 30;

HANDLE raw(Handle handle) { return static_cast<HANDLE>(handle); }

}  // namespace

Result<File> File::open(const std::filesystem::path& path, Mode mode) {
  DWORD access = mode == Mode::read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  HANDLE handle = CreateFileW(long_path(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, mode == Mode::read ? OPEN_EXISTING : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error("open", path));
  return File(handle, path);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ != kNoHandle) CloseHandle(raw(fd_));
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = kNoHandle;
  }
  return *this;
}

File::~File() {
  if (fd_ != kNoHandle) CloseHandle(raw(fd_));
}

Result<std::size_t> File::read(std::span<std::uint8_t> out) {
  DWORD got = 0;
  if (!ReadFile(raw(fd_), out.data(), static_cast<DWORD>(std::min(out.size(), kStep)), &got, nullptr)) {
    if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(last_error("read", path_));
  }
  return got;
}

Result<std::size_t> File::read_at(std::span<std::uint8_t> out, std::uint64_t offset) {
  // A read at an offset moves the position of a synchronous handle; it is put back after.
  LARGE_INTEGER zero{}, position{};
  if (!SetFilePointerEx(raw(fd_), zero, &position, FILE_CURRENT)) return std::unexpected(last_error("seek", path_));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  bool read = ReadFile(raw(fd_), out.data(), static_cast<DWORD>(std::min(out.size(), kStep)), &got, &at);
  DWORD code = GetLastError();
  SetFilePointerEx(raw(fd_), position, nullptr, FILE_BEGIN);
  if (!read && code != ERROR_HANDLE_EOF) return std::unexpected(windows_error("read", path_, code));
  return read ? got : 0;
}

Result<void> File::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(raw(fd_), bytes.data(), static_cast<DWORD>(std::min(bytes.size(), kStep)), &written, nullptr)) {
      return std::unexpected(last_error("write", path_));
    }
    bytes = bytes.subspan(written);
  }
  return {};
}

Result<void> File::write_all(std::string_view bytes) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<void> File::seek(std::uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(raw(fd_), to, nullptr, FILE_BEGIN)) return std::unexpected(last_error("seek", path_));
  return {};
}

Result<void> File::truncate(std::uint64_t length) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFileInformationByHandle(raw(fd_), FileEndOfFileInfo, &end, sizeof end)) {
    return std::unexpected(last_error("truncate", path_));
  }
  return {};
}

// The end of a file that is not sparse is given its clusters at once: a full disk fails here.
Result<void> File::allocate(std::uint64_t length) { return truncate(length); }

Result<std::uint64_t> File::size() {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(raw(fd_), &size)) return std::unexpected(last_error("stat", path_));
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<void> File::sync() {
  if (FlushFileBuffers(raw(fd_))) return {};
  if (GetLastError() != ERROR_ACCESS_DENIED) return std::unexpected(last_error("sync", path_));
  // Windows flushes through a handle that may write, whichever handle wrote the bytes: this one
  // reads only, so the same file is opened again for writing (ReOpenFile reaches it through this
  // handle, never by its path). A read-only file refuses that until its mark is cleared for the
  // moment of the flush; its time of writing stays as it is.
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  OwnedHandle writer(ReOpenFile(raw(fd_), GENERIC_WRITE, kShare, 0));
  if (writer) {
    if (!FlushFileBuffers(writer.get())) return std::unexpected(last_error("sync", path_));
    return {};
  }
  OwnedHandle marker(ReOpenFile(raw(fd_), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShare, 0));
  FILE_BASIC_INFO info{};
  if (!marker || !GetFileInformationByHandleEx(marker.get(), FileBasicInfo, &info, sizeof info) ||
      (info.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return std::unexpected(windows_error("sync", path_, ERROR_ACCESS_DENIED));
  }
  FILE_BASIC_INFO change{};
  change.FileAttributes = info.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
  if (change.FileAttributes == 0) change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(marker.get(), FileBasicInfo, &change, sizeof change)) {
    return std::unexpected(last_error("sync", path_));
  }
  writer = OwnedHandle(ReOpenFile(raw(fd_), GENERIC_WRITE, kShare, 0));
  bool flushed = writer && FlushFileBuffers(writer.get());
  DWORD code = GetLastError();
  writer.reset();
  change.FileAttributes = info.FileAttributes;
  SetFileInformationByHandle(marker.get(), FileBasicInfo, &change, sizeof change);
  if (!flushed) return std::unexpected(windows_error("sync", path_, code));
  return {};
}

namespace {

// Sets or clears FILE_ATTRIBUTE_READONLY, keeping the file's other attributes. A handle that only
// reads may not change them, as fchmod may on Linux: the same file is then opened again for its
// attributes through the handle (ReOpenFile, never by its path).
Result<void> set_read_only(HANDLE handle, const std::filesystem::path& path, bool read_only) {
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info)) {
    return std::unexpected(last_error("chmod", path));
  }
  DWORD attributes = read_only ? info.FileAttributes | FILE_ATTRIBUTE_READONLY : info.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  if (attributes == info.FileAttributes) return {};
  // Zero times leave the file's times as they are.
  FILE_BASIC_INFO change{};
  change.FileAttributes = attributes;
  if (SetFileInformationByHandle(handle, FileBasicInfo, &change, sizeof change)) return {};
  if (GetLastError() != ERROR_ACCESS_DENIED) return std::unexpected(last_error("chmod", path));
  OwnedHandle marker(ReOpenFile(handle, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
  if (!marker || !SetFileInformationByHandle(marker.get(), FileBasicInfo, &change, sizeof change)) {
    return std::unexpected(last_error("chmod", path));
  }
  return {};
}

}  // namespace

// Windows has no mode for running a program: every file that may be read may be run.
Result<void> File::make_read_only(bool) { return set_read_only(raw(fd_), path_, true); }

Result<void> File::make_writable() { return set_read_only(raw(fd_), path_, false); }

Result<bool> File::shared() {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(raw(fd_), &info)) return std::unexpected(last_error("stat", path_));
  return info.nNumberOfLinks > 1;
}

Result<std::int64_t> File::modified() {
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(raw(fd_), FileBasicInfo, &info, sizeof info)) {
    return std::unexpected(last_error("stat", path_));
  }
  // Windows counts in 100 ns steps since 1601.
  constexpr std::int64_t kFrom1601To1970 = 116'444'736'000'000'000;
  return (info.LastWriteTime.QuadPart - kFrom1601To1970) * 100;
}

Result<Identity> File::identity() {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  FILE_ID_INFO id{};
  if (!GetFileInformationByHandleEx(raw(fd_), FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(raw(fd_), FileStandardInfo, &standard, sizeof standard) ||
      !GetFileInformationByHandleEx(raw(fd_), FileIdInfo, &id, sizeof id)) {
    return std::unexpected(last_error("stat", path_));
  }
  constexpr std::int64_t kFrom1601To1970 = 116'444'736'000'000'000;
  Identity out;
  out.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  out.modified = (basic.LastWriteTime.QuadPart - kFrom1601To1970) * 100;
  out.changed = (basic.ChangeTime.QuadPart - kFrom1601To1970) * 100;
  static_assert(sizeof id.FileId.Identifier == sizeof out.id);
  std::memcpy(out.id.data(), id.FileId.Identifier, sizeof out.id);
  out.device = id.VolumeSerialNumber;
  return out;
}

// Windows starts no write-back of a range on request; FlushFileBuffers does all at once.
Result<void> File::start_sync(std::uint64_t, std::uint64_t) { return {}; }

FileSystem File::file_system() {
  wchar_t name[MAX_PATH + 1] = {};
  if (!GetVolumeInformationByHandleW(raw(fd_), nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1)) {
    return FileSystem::other;
  }
  return std::wstring_view(name) == L"ReFS" ? FileSystem::refs : FileSystem::other;
}

std::uint64_t File::clone_unit() {
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(raw(fd_), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) ||
      (flags & kBlockRefcounting) == 0) {
    return 0;
  }
  // The volume's cluster, which every duplicated range is made of.
  IntegrityInformation info{};
  DWORD returned = 0;
  if (!DeviceIoControl(raw(fd_), kIntegrityInformation, nullptr, 0, &info, sizeof info, &returned, nullptr)) return 0;
  return info.cluster_size;
}

bool File::clone_range(const File& from, std::uint64_t from_offset, std::uint64_t length, std::uint64_t to_offset) {
  if (length == 0) return true;
  // The target range must lie inside the file: it grows first, and is cut back where the system
  // refuses.
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(raw(fd_), &size)) return false;
  const auto end = static_cast<LONGLONG>(to_offset + length);
  FILE_END_OF_FILE_INFO grown{};
  grown.EndOfFile.QuadPart = end;
  if (end > size.QuadPart && !SetFileInformationByHandle(raw(fd_), FileEndOfFileInfo, &grown, sizeof grown)) return false;
  DuplicateExtents copy{raw(from.fd_), {}, {}, {}};
  copy.source_offset.QuadPart = static_cast<LONGLONG>(from_offset);
  copy.target_offset.QuadPart = static_cast<LONGLONG>(to_offset);
  copy.length.QuadPart = static_cast<LONGLONG>(length);
  DWORD returned = 0;
  if (DeviceIoControl(raw(fd_), kDuplicateExtents, &copy, sizeof copy, nullptr, 0, &returned, nullptr)) return true;
  if (end > size.QuadPart) {
    FILE_END_OF_FILE_INFO before{};
    before.EndOfFile = size;
    SetFileInformationByHandle(raw(fd_), FileEndOfFileInfo, &before, sizeof before);
  }
  return false;
}

// The cache manager reads ahead on its own for a file read from its start.
void File::will_read(std::uint64_t, std::uint64_t) {}
void File::will_read_through() {}

Result<void> File::close() {
  HANDLE handle = raw(fd_);
  fd_ = kNoHandle;
  if (handle != nullptr && !CloseHandle(handle)) return std::unexpected(last_error("close", path_));
  return {};
}

}  // namespace vk::os
