// A file's bytes mapped into memory, so that a large file is reached whole without taking memory
// of the process's own: read-only for a file that is read, shared for one that is written.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "os/file.h"

namespace vk::os {

class Mapping {
 public:
  // The first `size` bytes of `file` (at least 1, all within the file); `writable`: what is
  // written to them reaches the file (which must be open for writing). Fails with the call and
  // the file's path. The mapping stays valid after the file is closed. A file mapped for reading
  // that another process cuts short meanwhile reads as zeros from the page of the fault on,
  // instead of ending this process with SIGBUS (where the system lets a mapped file be cut short
  // at all: Windows refuses to), so a reader that checks what it read sees the change as damage.
  static Result<Mapping> of(File& file, std::uint64_t size, bool writable);

  Mapping(Mapping&& other) noexcept : data_(other.data_), size_(other.size_), guard_(other.guard_) {
    other.data_ = nullptr;
    other.guard_ = -1;
  }
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  ~Mapping();

  std::span<std::uint8_t> bytes() const { return {static_cast<std::uint8_t*>(data_), size_}; }
  // Says the bytes will be read from start to end. Only a hint.
  void will_read_through() const;
  // Sets up the pages of bytes [offset, offset + count) of a writable mapping for writing, so
  // that writing them later finds them in place (their first touch, which may read or clear them,
  // costs as much as the writing). False when the system has no such call; nothing is changed.
  bool prepare_writing(std::size_t offset, std::size_t count) const;
  // Hands what was written to bytes [offset, offset + count) of a writable mapping to the file,
  // so that the file's own flush (File::sync) puts them on the disk.
  Result<void> flush(std::size_t offset, std::size_t count) const;

 private:
  Mapping(void* data, std::size_t size, int guard = -1) : data_(data), size_(size), guard_(guard) {}
  void* data_ = nullptr;
  std::size_t size_ = 0;
  int guard_ = -1;  // the slot of the guard against a cut (POSIX), or none
};

}  // namespace vk::os
