// voskelin-ctl OP [CHANNEL]: one operation of the launcher without its window, for scripts,
// servers and tests. The reply goes to stdout, events and errors to stderr.
#include <iostream>

#include "main/console.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: voskelin-ctl OP [CHANNEL]\n";
    return 2;
  }
  return vk::run_console(vk::standard_app(), argv[1], argc == 3 ? argv[2] : "stable");
}
