// The stop's socket on Windows: readable exactly while the stop is set.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/stop.h"

namespace vk {
namespace {

// Whether the socket is readable now (`wait`: once it becomes so, however long that takes).
bool readable(std::intptr_t socket, bool wait) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(socket), &set);
  timeval now{0, 0};
  return select(0, &set, nullptr, nullptr, wait ? nullptr : &now) == 1;
}

TEST(WindowsStop, TheSocketIsReadableWhileTheStopIsSet) {
  Stop stop("Приостановлено");
  ASSERT_GE(stop.fd(), 0);
  EXPECT_FALSE(readable(stop.fd(), false));
  for (int round = 0; round < 3; ++round) {
    std::thread([&] { stop.store(true); }).join();
    EXPECT_TRUE(readable(stop.fd(), true)) << round;
    EXPECT_TRUE(stop.load());
    stop.store(true);  // set twice, cleared once
    stop.store(false);
    EXPECT_FALSE(stop.load());
    EXPECT_FALSE(readable(stop.fd(), false)) << round;
  }
  EXPECT_EQ(stop.error().text(), "Приостановлено");
}

TEST(WindowsStop, CtrlCOnTheConsoleSetsTheStop) {
  // In a child with a console of its own, so that no other process of this one's console gets it.
  std::wstring line = L"\"" + std::wstring(VK_OS_CHILD_W) + L"\" interrupt";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &child));
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  if (code == 6) GTEST_SKIP() << "no console for the child";
  EXPECT_EQ(code, 0u);
}

}  // namespace
}  // namespace vk
