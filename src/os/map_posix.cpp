#include <sys/mman.h>

#include <utility>

#include "os/map.h"
#include "os/system_error.h"

namespace vk::os {

Result<Mapping> Mapping::of(File& file, std::uint64_t size, bool writable) {
  if (size == 0 || size > SIZE_MAX) return fail("mmap " + path_text(file.path_) + ": no bytes to map");
  void* data = mmap(nullptr, static_cast<std::size_t>(size), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                    MAP_SHARED, file.fd_, 0);
  if (data == MAP_FAILED) return std::unexpected(system_error("mmap", file.path_));
  return Mapping(data, static_cast<std::size_t>(size));
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    if (data_) munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = other.size_;
  }
  return *this;
}

Mapping::~Mapping() {
  if (data_) munmap(data_, size_);
}

void Mapping::will_read_through() const {
  if (data_) (void)madvise(data_, size_, MADV_SEQUENTIAL);
}

// The page cache holds a shared mapping's pages as the file's own, so fsync of the file writes
// them too: nothing to do here.
Result<void> Mapping::flush(std::size_t, std::size_t) const { return {}; }

}  // namespace vk::os
