// Checking behind the writer: the files of a staged build read back and checked on threads of
// their own while the next ones are still being written, so that the check of the whole build at
// the end has little left to read.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lib/release.h"
#include "os/file.h"
#include "os/folder.h"

namespace vk {

// Checks the assets of `release` it is given under `folder` as the final check does (a regular
// file reached without following a link, of its size, each chunk with its SHA-256, or the file's
// digest where the chunks do not prove it), each as far as it has been written, in runs of chunks
// that `threads` threads take side by side, and flushes each file that checks out to the device.
// One file is written at a time; files given whole (linked ones, ones kept from an earlier
// attempt) are checked while the written one has nothing new. Nothing here fails the install: a
// file that does not check out, cannot be read or was not begun when finish() is called is simply
// not counted as checked, and the final check reads it; nor is a file that staging may remove
// again once it was read (one whose path another file needs as a folder).
class CheckBehind {
 public:
  CheckBehind(const os::Folder& folder, const Release& release, std::size_t threads = 1);
  // Stops at once and waits for the threads.
  ~CheckBehind();
  CheckBehind(const CheckBehind&) = delete;
  CheckBehind& operator=(const CheckBehind&) = delete;

  // Asset `index` is being written; its first `written` bytes are in place.
  void writing(std::size_t index, std::uint64_t written);
  // The first `written` bytes of the asset being written are in place.
  void wrote(std::uint64_t written);
  // The first `bytes` bytes of the asset being written are in place, and every chunk among them
  // was hashed from the file's own pages (a mapping of it) and found the release's: those chunks
  // count as read back. Only for an asset proven by its chunks; for another it is wrote().
  void proven(std::uint64_t bytes);
  // The asset being written is complete.
  void done();
  // Asset `index` is in place whole.
  void whole(std::size_t index);
  // Asset `index` is in place whole and known to be the release's: counted as checked unread.
  void known(std::size_t index);

  // Checks the files already begun to their end, leaves the others, and says which assets
  // checked out (and reached the device). Nothing may be given afterwards.
  std::vector<bool> finish();
  // The same, checking every file given to its end.
  std::vector<bool> finish_all();

 private:
  struct Job {
    std::size_t index = 0;
    bool by_chunks = false;      // else by the file's digest, read in one piece once complete
    std::size_t pieces = 0;      // chunks to check (by the digest: 1)
    std::uint64_t written = 0;   // bytes in place
    bool complete = false;
    std::size_t next = 0;        // the first chunk not handed out
    std::uint64_t offset = 0;    // where it begins
    std::size_t passed = 0;      // chunks that checked out
    std::size_t reading = 0;     // runs being read
    bool failed = false;
    bool concluding = false;
    std::optional<os::Identity> seen;  // when a run first opened it
  };
  // A run of chunks [first, last) of a job to read, or the end of a job to conclude.
  struct Task {
    Job* job = nullptr;
    bool conclude = false;
    std::size_t first = 0, last = 0;
    std::uint64_t offset = 0;
  };
  Job& add(std::size_t index, std::uint64_t written);
  void work();
  std::optional<Task> pick();
  std::optional<Task> run_of(Job& job, bool may_wait);
  bool read(const Task& task, std::vector<std::uint8_t>& buffer);
  bool conclude(Job& job);
  void drop(Job& job);
  std::vector<bool> finish(bool all);

  const os::Folder& folder_;
  const Release& release_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Job> jobs_;         // in the order given; a job stays where it is until it ends
  Job* writing_ = nullptr;      // the job of the asset being written
  bool finishing_ = false;
  bool finishing_all_ = false;
  bool stop_ = false;
  std::size_t busy_ = 0;        // threads reading or concluding
  std::size_t ended_ = 0;       // threads that found nothing left once finishing
  std::vector<bool> checked_;
  std::vector<bool> removable_;  // never counted: staging may remove them after they were read
  std::vector<std::thread> threads_;
};

}  // namespace vk
