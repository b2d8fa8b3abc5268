#include "lib/install/check_behind.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "base/digest.h"
#include "base/text.h"
#include "lib/verify.h"

namespace vk {
namespace {

// A run is read once this many bytes of the written file are in place (or its end is), so that
// it is read while its pages are fresh; runs of files given whole are as long.
constexpr std::uint64_t kRun = 4 << 20;

// The folders on the way to `path`, each as a call of `each`, until it returns true.
template <typename Each>
bool any_folder_of(std::string_view path, Each each) {
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (each(path.substr(0, slash))) return true;
  }
  return false;
}

// The files that staging may remove again: one whose path another file of the release needs as
// a folder, and the files below it (whichever of them is staged later removes the other). Paths
// compare lower-cased, as a file system that ignores case compares them.
std::vector<bool> removable(const Release& release) {
  std::vector<std::string> lowered;
  lowered.reserve(release.files.size());
  for (const Asset& asset : release.files) lowered.push_back(unicode_lower(asset.path));
  std::unordered_set<std::string_view> files, folders;
  for (const std::string& path : lowered) {
    files.insert(path);
    any_folder_of(path, [&](std::string_view folder) {
      folders.insert(folder);
      return false;
    });
  }
  std::vector<bool> out(release.files.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::string_view path = lowered[i];
    out[i] = folders.contains(path) || any_folder_of(path, [&](std::string_view folder) { return files.contains(folder); });
  }
  return out;
}

bool same_file(const os::Identity& a, const os::Identity& b) { return a.id == b.id && a.device == b.device; }

}  // namespace

CheckBehind::CheckBehind(const os::Folder& folder, const Release& release, std::size_t threads)
    : folder_(folder), release_(release), checked_(release.files.size()), removable_(removable(release)) {
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { work(); });
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    throw;
  }
}

CheckBehind::~CheckBehind() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

// A job for asset `index` with its first `written` bytes in place; under the lock.
CheckBehind::Job& CheckBehind::add(std::size_t index, std::uint64_t written) {
  const Asset& asset = release_.files[index];
  Job& job = jobs_.emplace_back();
  job.index = index;
  job.by_chunks = proven_by_chunks(asset);
  job.pieces = job.by_chunks ? asset.chunks.size() : 1;
  job.written = written;
  return job;
}

void CheckBehind::writing(std::size_t index, std::uint64_t written) {
  {
    std::lock_guard lock(mutex_);
    writing_ = nullptr;
    if (removable_[index]) return;
    Job& job = add(index, written);
    job.failed = written > release_.files[index].size;
    writing_ = &job;
  }
  changed_.notify_all();
}

void CheckBehind::wrote(std::uint64_t written) {
  {
    std::lock_guard lock(mutex_);
    if (!writing_) return;
    writing_->written = written;
    if (written > release_.files[writing_->index].size) writing_->failed = true;
  }
  changed_.notify_all();
}

void CheckBehind::proven(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    if (!writing_) return;
    Job& job = *writing_;
    const Asset& asset = release_.files[job.index];
    job.written = std::max(job.written, bytes);
    if (bytes > asset.size) job.failed = true;
    // Only chunks not handed out yet: one being read is judged by what was read.
    while (job.by_chunks && job.next < job.pieces && job.offset + asset.chunks[job.next].size <= bytes) {
      job.offset += asset.chunks[job.next++].size;
      ++job.passed;
    }
  }
  changed_.notify_all();
}

void CheckBehind::done() {
  {
    std::lock_guard lock(mutex_);
    if (!writing_) return;
    writing_->complete = true;
    writing_ = nullptr;
  }
  changed_.notify_all();
}

void CheckBehind::whole(std::size_t index) {
  {
    std::lock_guard lock(mutex_);
    if (removable_[index]) return;
    add(index, release_.files[index].size).complete = true;
  }
  changed_.notify_all();
}

void CheckBehind::known(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (!removable_[index]) checked_[index] = true;
}

std::vector<bool> CheckBehind::finish() { return finish(false); }

std::vector<bool> CheckBehind::finish_all() { return finish(true); }

std::vector<bool> CheckBehind::finish(bool all) {
  std::unique_lock lock(mutex_);
  finishing_ = true;
  finishing_all_ = all;
  changed_.notify_all();
  changed_.wait(lock, [&] { return ended_ == threads_.size(); });
  return checked_;
}

// The next run of `job` to read: up to kRun bytes of chunks from its first one not handed out,
// all in place. Of a file still being written (`may_wait`), a run shorter than kRun waits for
// more unless it reaches the file's end. A file checked by its digest is read whole once complete.
std::optional<CheckBehind::Task> CheckBehind::run_of(Job& job, bool may_wait) {
  if (job.failed || job.next == job.pieces) return std::nullopt;
  if (!job.by_chunks) {
    if (!job.complete) return std::nullopt;
    job.next = 1;
    return Task{&job, false, 0, 1, 0};
  }
  const std::vector<Chunk>& chunks = release_.files[job.index].chunks;
  std::size_t last = job.next;
  std::uint64_t end = job.offset;
  while (last < job.pieces && end + chunks[last].size <= job.written &&
         (last == job.next || end - job.offset + chunks[last].size <= kRun)) {
    end += chunks[last++].size;
  }
  if (last == job.next) return std::nullopt;
  const bool short_of_written = last < job.pieces && end + chunks[last].size > job.written;
  if (may_wait && !job.complete && short_of_written && end - job.offset < kRun) return std::nullopt;
  Task task{&job, false, job.next, last, job.offset};
  job.next = last;
  job.offset = end;
  return task;
}

// What to do next: the end of a job whose every chunk passed; the file being written while it
// has a run in place, so that it is read soon after it was written (while its pages are fresh,
// and so that little of it is left when it ends); else a run of the first complete file. Once
// finishing, only files already begun.
std::optional<CheckBehind::Task> CheckBehind::pick() {
  for (Job& job : jobs_) {
    if (job.complete && !job.failed && !job.concluding && job.reading == 0 && job.passed == job.pieces) {
      job.concluding = true;
      return Task{&job, true};
    }
  }
  if (writing_ && !finishing_) {
    if (auto task = run_of(*writing_, true)) return task;
  }
  for (Job& job : jobs_) {
    if (!job.complete || (finishing_ && !finishing_all_ && job.next == 0)) continue;
    if (auto task = run_of(job, false)) return task;
  }
  return std::nullopt;
}

void CheckBehind::work() {
  std::vector<std::uint8_t> buffer;
  std::unique_lock lock(mutex_);
  for (;;) {
    std::optional<Task> task;
    changed_.wait(lock, [&] { return stop_ || (task = pick()) || (finishing_ && busy_ == 0); });
    if (stop_) return;
    if (!task) {
      // Finishing, and nothing begun is left.
      ++ended_;
      changed_.notify_all();
      return;
    }
    Job& job = *task->job;
    ++busy_;
    if (task->conclude) {
      lock.unlock();
      const bool good = conclude(job);
      lock.lock();
      checked_[job.index] = good;
      drop(job);
    } else {
      ++job.reading;
      lock.unlock();
      const bool good = read(*task, buffer);
      lock.lock();
      --job.reading;
      if (good) {
        job.passed += task->last - task->first;
      } else {
        job.failed = true;
      }
      if (job.failed && job.reading == 0) drop(job);
    }
    --busy_;
    changed_.notify_all();
  }
}

// Ends a job: what is still written to a file given up on is not followed.
void CheckBehind::drop(Job& job) {
  if (writing_ == &job) writing_ = nullptr;
  jobs_.remove_if([&](const Job& j) { return &j == &job; });
}

// Reads the run of `task` from a handle of its own (reads at offsets of one handle are not side
// by side everywhere), held to the file the job's first run opened.
bool CheckBehind::read(const Task& task, std::vector<std::uint8_t>& buffer) {
  Job& job = *task.job;
  const Asset& asset = release_.files[job.index];
  auto file = os::open_below(folder_, asset.path);
  if (!file) return false;
  auto seen = file->identity();
  if (!seen) return false;
  {
    std::lock_guard lock(mutex_);
    if (!job.seen) {
      job.seen = *seen;
    } else if (!same_file(*job.seen, *seen)) {
      return false;
    }
  }
  Sha256 sha;
  if (!job.by_chunks) return holds_whole(*file, asset, buffer, sha);
  return holds_chunks(*file, asset, task.first, task.last, task.offset, buffer, sha);
}

// Every chunk passed: the file checks out when it is still the file its runs read, of the asset's
// size, and is then handed to the device, so that the final flush can pass it over.
bool CheckBehind::conclude(Job& job) {
  const Asset& asset = release_.files[job.index];
  auto file = os::open_below(folder_, asset.path);
  if (!file) return false;
  auto seen = file->identity();
  std::optional<os::Identity> first;
  {
    std::lock_guard lock(mutex_);
    first = job.seen;
  }
  return seen && seen->size == asset.size && (!first || same_file(*first, *seen)) && file->sync();
}

}  // namespace vk
