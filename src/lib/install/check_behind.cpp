#include "lib/install/check_behind.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "base/text.h"

namespace vk {
namespace {

constexpr std::uint64_t kPiece = 1 << 20;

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

}  // namespace

CheckBehind::CheckBehind(const os::Folder& folder, const Release& release)
    : folder_(folder),
      release_(release),
      checked_(release.files.size()),
      removable_(removable(release)),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kPiece)),
      thread_([this] { work(); }) {}

CheckBehind::~CheckBehind() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void CheckBehind::writing(std::size_t index, std::uint64_t written) {
  {
    std::lock_guard lock(mutex_);
    writing_ = nullptr;
    if (removable_[index]) return;
    Job& job = jobs_.emplace_back();
    job.index = index;
    job.written = written;
    writing_ = &job;
  }
  changed_.notify_all();
}

void CheckBehind::wrote(std::uint64_t written) {
  {
    std::lock_guard lock(mutex_);
    if (!writing_) return;
    writing_->written = written;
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
    Job& job = jobs_.emplace_back();
    job.index = index;
    job.written = release_.files[index].size;
    job.complete = true;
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
  changed_.wait(lock, [&] { return stop_; });
  return checked_;
}

// What to read next: the file being written while it has new bytes, so that it is read soon
// after it was written (while its pages are fresh, and so that little of it is left when it
// ends); else the first complete file. Once finishing, only files already begun.
CheckBehind::Job* CheckBehind::pick() {
  if (writing_ && writing_->written > writing_->read && !finishing_) return writing_;
  for (Job& job : jobs_) {
    if (job.complete && (!finishing_ || finishing_all_ || job.read > 0)) return &job;
  }
  return nullptr;
}

void CheckBehind::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    Job* job = nullptr;
    changed_.wait(lock, [&] { return stop_ || (job = pick()) || finishing_; });
    if (stop_) return;
    if (!job) {
      // Finishing, and nothing begun is left.
      stop_ = true;
      changed_.notify_all();
      return;
    }
    // Only this thread reads or hashes a job, and a job is removed only here.
    lock.unlock();
    const bool goes_on = advance(*job);
    lock.lock();
    if (goes_on) continue;
    // What is still written to a file given up on is not followed.
    if (writing_ == job) writing_ = nullptr;
    jobs_.remove_if([&](const Job& j) { return &j == job; });
  }
}

bool CheckBehind::advance(Job& job) {
  const Asset& asset = release_.files[job.index];
  if (!job.file) {
    auto file = os::open_below(folder_, asset.path);
    if (!file) return false;
    job.file = std::move(*file);
  }
  std::uint64_t until;
  bool complete;
  {
    std::lock_guard lock(mutex_);
    until = job.written;
    complete = job.complete;
  }
  if (until > asset.size) return false;
  if (job.read < until) {
    const std::size_t want = static_cast<std::size_t>(std::min(kPiece, until - job.read));
    auto got = job.file->read_at(std::span(buffer_.get(), want), job.read);
    if (!got || *got == 0) return false;
    job.sha.update(std::span<const std::uint8_t>(buffer_.get(), *got));
    job.read += *got;
  }
  if (!complete || job.read < until) return true;
  return conclude(job);
}

// The whole file was read: it checks out when it has the asset's size and digest, and is then
// handed to the device, so that the final flush can pass it over. Always the end of the job.
bool CheckBehind::conclude(Job& job) {
  const Asset& asset = release_.files[job.index];
  auto length = job.file->size();
  const bool good = job.read == asset.size && length && *length == asset.size &&
                    Hash(job.sha.finish()) == asset.hash && job.file->sync();
  std::lock_guard lock(mutex_);
  checked_[job.index] = good;
  return false;
}

}  // namespace vk
