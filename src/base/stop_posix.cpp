#include "base/stop.h"

#include <fcntl.h>
#include <unistd.h>

namespace vk {

Stop::Stop(const char* why) : why_(why) {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
    read_end_ = ends[0];
    write_end_ = ends[1];
  }
}

Stop::~Stop() {
  if (read_end_ >= 0) ::close(static_cast<int>(read_end_));
  if (write_end_ >= 0) ::close(static_cast<int>(write_end_));
}

void Stop::store(bool set, std::memory_order order) noexcept {
  set_.store(set, order);
  if (write_end_ < 0) return;
  if (set) {
    // One byte is enough to keep the pipe readable; a full pipe already is.
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(static_cast<int>(write_end_), &byte, 1);
    return;
  }
  char drained[64];
  while (::read(static_cast<int>(read_end_), drained, sizeof drained) > 0) {
  }
}

}  // namespace vk
