#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "os/map.h"
#include "os/system_error.h"

namespace vk::os {
namespace {

// The read-only mappings guarded against a cut: another process that cuts a mapped file short
// makes every read past the new end a SIGBUS, which would end the launcher in the middle of an
// install. The handler finds the mapping of the fault here and puts zeros in its place from the
// page of the fault to its end; a fault anywhere else goes to the action there was before.
struct Guard {
  // 0: free; 1: being filled in; else the mapping's first byte, once `end` is set.
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
};
constexpr std::uintptr_t kFilling = 1;
std::array<Guard, 64> g_guards;
struct sigaction g_before {};
std::uintptr_t g_page = 0;
std::once_flag g_installed;

void on_bus(int, siginfo_t* info, void*) {
  const int was = errno;
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Guard& guard : g_guards) {
    const std::uintptr_t begin = guard.begin.load(std::memory_order_acquire);
    if (begin <= kFilling || at < begin || at >= guard.end.load(std::memory_order_relaxed)) continue;
    const std::uintptr_t page = at & ~(g_page - 1);
    const std::uintptr_t end = guard.end.load(std::memory_order_relaxed);
    // The faulting read is made again on return, and finds the zeros. mmap is a bare system call
    // on Linux, safe in a handler.
    if (::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED) {
      errno = was;
      return;
    }
    break;
  }
  // Not a guarded mapping's: made again on return, the fault meets the action before, as if this
  // handler had never been there.
  ::sigaction(SIGBUS, &g_before, nullptr);
  errno = was;
}

// The slot guarding [data, data + size), or -1 when every slot is taken.
int guard(void* data, std::size_t size) {
  std::call_once(g_installed, [] {
    g_page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = on_bus;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_before);
  });
  for (std::size_t i = 0; i < g_guards.size(); ++i) {
    std::uintptr_t free = 0;
    if (!g_guards[i].begin.compare_exchange_strong(free, kFilling, std::memory_order_acq_rel)) continue;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    g_guards[i].end.store(begin + size, std::memory_order_relaxed);
    g_guards[i].begin.store(begin, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

// Unmaps a mapping, its guard first.
void unmap(void* data, std::size_t size, int slot) {
  if (slot >= 0) g_guards[static_cast<std::size_t>(slot)].begin.store(0, std::memory_order_release);
  munmap(data, size);
}

}  // namespace

Result<Mapping> Mapping::of(File& file, std::uint64_t size, bool writable) {
  if (size == 0 || size > SIZE_MAX) return fail("mmap " + path_text(file.path_) + ": no bytes to map");
  void* data = mmap(nullptr, static_cast<std::size_t>(size), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                    MAP_SHARED, file.fd_, 0);
  if (data == MAP_FAILED) return std::unexpected(system_error("mmap", file.path_));
  // Zeros in a written file's place would take the writes that the file should have had.
  if (writable) return Mapping(data, static_cast<std::size_t>(size));
  const int slot = guard(data, static_cast<std::size_t>(size));
  if (slot < 0) {
    munmap(data, static_cast<std::size_t>(size));
    return fail("mmap " + path_text(file.path_) + ": too many files mapped at once");
  }
  return Mapping(data, static_cast<std::size_t>(size), slot);
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    if (data_) unmap(data_, size_, guard_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = other.size_;
    guard_ = std::exchange(other.guard_, -1);
  }
  return *this;
}

Mapping::~Mapping() {
  if (data_) unmap(data_, size_, guard_);
}

void Mapping::will_read_through() const {
  if (data_) (void)madvise(data_, size_, MADV_SEQUENTIAL);
}

bool Mapping::prepare_writing(std::size_t offset, std::size_t count) const {
  if (!data_ || offset >= size_) return false;
  count = std::min(count, size_ - offset);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t start = offset / page * page;
  return madvise(static_cast<std::uint8_t*>(data_) + start, offset + count - start, MADV_POPULATE_WRITE) == 0;
}

// The page cache holds a shared mapping's pages as the file's own, so fsync of the file writes
// them too: nothing to do here.
Result<void> Mapping::flush(std::size_t, std::size_t) const { return {}; }

}  // namespace vk::os
