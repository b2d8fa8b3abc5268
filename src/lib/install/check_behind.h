// Checking behind the writer: the files of a staged build read back and hashed on a thread of
// their own while the next ones are still being written, so that the check of the whole build at
// the end has little left to read.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "lib/release.h"
#include "os/file.h"
#include "os/folder.h"

namespace vk {

// Checks the assets of `release` it is given under `folder` as verify() does (a regular file
// reached without following a link, its size and its SHA-256), each as far as it has been
// written, and flushes each one that checks out to the device. One file is written at a time; files given whole (linked ones, ones kept from an
// earlier attempt) are checked while the written one has nothing new. Nothing here fails the
// install: a file that does not check out, cannot be read or was not begun when finish() is
// called is simply not counted as checked, and the final check reads it; nor is a file that
// staging may remove again once it was read (one whose path another file needs as a folder).
class CheckBehind {
 public:
  CheckBehind(const os::Folder& folder, const Release& release);
  // Stops at once and waits for the thread.
  ~CheckBehind();
  CheckBehind(const CheckBehind&) = delete;
  CheckBehind& operator=(const CheckBehind&) = delete;

  // Asset `index` is being written; its first `written` bytes are in place.
  void writing(std::size_t index, std::uint64_t written);
  // The first `written` bytes of the asset being written are in place.
  void wrote(std::uint64_t written);
  // The asset being written is complete.
  void done();
  // Asset `index` is in place whole.
  void whole(std::size_t index);
  // Asset `index` is in place whole and known to be the release's: counted as checked unread.
  void known(std::size_t index);

  // Reads the files already begun to their end, leaves the others, and says which assets
  // checked out (and reached the device). Nothing may be given afterwards.
  std::vector<bool> finish();
  // The same, reading every file given to its end.
  std::vector<bool> finish_all();

 private:
  struct Job {
    std::size_t index = 0;
    std::uint64_t written = 0;  // bytes in place
    bool complete = false;
    std::uint64_t read = 0;     // bytes hashed
    std::optional<os::File> file;
    Sha256 sha;
  };
  void work();
  Job* pick();
  // Reads and hashes the next piece of `job`; whether the job goes on.
  bool advance(Job& job);
  bool conclude(Job& job);
  std::vector<bool> finish(bool all);

  const os::Folder& folder_;
  const Release& release_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Job> jobs_;         // in the order given; a job stays where it is until it ends
  Job* writing_ = nullptr;      // the job of the asset being written
  bool finishing_ = false;
  bool stop_ = false;
  bool finishing_all_ = false;
  std::vector<bool> checked_;
  std::vector<bool> removable_;  // never counted: staging may remove them after they were read
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::thread thread_;
};

}  // namespace vk
