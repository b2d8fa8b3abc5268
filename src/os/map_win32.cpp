#include "os/wide_win32.h"

#include <utility>

#include "os/map.h"

namespace vk::os {

Result<Mapping> Mapping::of(File& file, std::uint64_t size, bool writable) {
  if (size == 0 || size > SIZE_MAX) return fail("map " + path_text(file.path_) + ": no bytes to map");
  HANDLE section = CreateFileMappingW(static_cast<HANDLE>(file.fd_), nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
                                      static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr);
  if (!section) return std::unexpected(last_error("CreateFileMapping", file.path_));
  // The view keeps the section alive on its own.
  void* data = MapViewOfFile(section, writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
  DWORD code = GetLastError();
  CloseHandle(section);
  if (!data) {
    SetLastError(code);
    return std::unexpected(last_error("MapViewOfFile", file.path_));
  }
  return Mapping(data, static_cast<std::size_t>(size));
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    if (data_) UnmapViewOfFile(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = other.size_;
  }
  return *this;
}

Mapping::~Mapping() {
  if (data_) UnmapViewOfFile(data_);
}

void Mapping::will_read_through() const {}

// A view's pages are set up as they are first written.
bool Mapping::prepare_writing(std::size_t, std::size_t) const { return false; }

// A view's dirty pages reach the disk only through FlushViewOfFile; FlushFileBuffers then writes
// them and the file's metadata through.
Result<void> Mapping::flush(std::size_t offset, std::size_t count) const {
  if (!data_ || count == 0) return {};
  if (!FlushViewOfFile(static_cast<std::uint8_t*>(data_) + offset, count)) return std::unexpected(last_error("FlushViewOfFile"));
  return {};
}

}  // namespace vk::os
