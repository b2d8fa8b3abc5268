// A private X server for tests of the real window: started on a free display number, ended
// with the test.
#pragma once
#include <string>

namespace vk::test {

class Xvfb {
 public:
  // Starts Xvfb and waits until it accepts clients; fails the test when it cannot.
  Xvfb();
  // Ends the server and reaps it.
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // The value for DISPLAY, ":N".
  const std::string& display() const { return display_; }

 private:
  int pid_ = -1;
  std::string display_;
};

}  // namespace vk::test
