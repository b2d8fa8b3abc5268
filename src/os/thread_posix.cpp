#include <pthread.h>

#include <string>

#include "os/thread.h"

namespace vk::os {

void name_thread(std::string_view name) {
  // Linux refuses names longer than 15 bytes instead of cutting them.
  std::string text(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), text.c_str());
}

}  // namespace vk::os
