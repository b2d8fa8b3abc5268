#include "lib/install/finish.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <future>
#include <set>
#include <system_error>

#include "base/first_error.h"
#include "base/pool.h"
#include "lib/verify.h"
#include "os/crash_point.h"
#include "os/disk.h"
#include "os/file.h"
#include "os/path_text.h"
#include "os/random.h"
#include "os/system_error.h"
#include "os/whole_file.h"

namespace vk::installing {
namespace {

namespace fs = std::filesystem;

// Runs `job` for 0, 1, 2… side by side on `pool`; the error of the lowest one that failed.
Result<void> side_by_side(Pool& pool, std::size_t count, const std::function<Result<void>(std::size_t)>& job) {
  FirstError first;
  try {
    for (std::size_t i = 0; i < count; ++i) {
      pool.submit([&, i] {
        if (!first.needed(i)) return;
        if (auto done = job(i); !done) first.fail(i, done.error());
      });
    }
  } catch (...) {
    // The tasks handed out use what is on this stack.
    pool.wait();
    throw;
  }
  pool.wait();
  return std::move(first).result();
}

// Every staged file not `flushed` already reaches the device, side by side: many small files
// take about as long as one of them.
Result<void> flush(Job& job, const os::Folder& staged, const std::vector<bool>& flushed) {
  std::vector<std::size_t> left;
  for (std::size_t i = 0; i < job.release.files.size(); ++i) {
    if (!flushed[i]) left.push_back(i);
  }
  return side_by_side(job.pipeline.workers(), left.size(), [&](std::size_t k) -> Result<void> {
    VK_TRY_ASSIGN(os::File file, os::open_below(staged, job.release.files[left[k]].path));
    return file.sync();
  });
}

// The name the build gets: its version, or beside a build of that version already there, a
// fresh "<version>-repair-XXXXXX".
Result<std::string> version_folder(const Job& job) {
  if (!present(job.channel / os::to_path(job.release.version))) return job.release.version;
  for (;;) {
    VK_TRY_ASSIGN(const std::string suffix, os::random_alnum(6));
    std::string probe = "repair-" + suffix;
    std::error_code ec;
    if (fs::create_directory(job.channel / os::to_path(probe), ec)) {
      fs::remove(job.channel / os::to_path(probe), ec);
      return job.release.version + "-" + probe;
    }
    // Anything at that name is a collision; only another failure ends the install.
    if (ec && ec != std::errc::file_exists) return std::unexpected(os::system_error("create", job.channel / os::to_path(probe), ec));
  }
}

// Errors here change nothing of the install: what is left goes at the next one.
void retire(const os::Folder& channel, const State& next, const std::vector<std::string>& retired) {
  for (const std::string& old : retired) {
    if (old == next.current || old == next.previous) continue;
    (void)channel.remove(old);
    os::crash_point("retiring");
    if (check_folder(old)) {
      (void)channel.remove(old + ".checked");
      (void)channel.remove(old + ".json");
    }
  }
}

// The check of the files not `checked` behind the writer, reported on this thread as their
// pieces pass. A report that fails (a pause) ends the reports, and the check, which cannot stop
// half-way, with its error.
Result<std::vector<FileChecked>> check(Job& job, const fs::path& staging, const std::vector<bool>& checked) {
  std::uint64_t before = 0;
  for (std::size_t i = 0; i < checked.size(); ++i) before += checked[i] ? job.release.files[i].size : 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t passed = 0;
  bool ended = false;
  auto checking = std::async(std::launch::async, [&] {
    auto result = check_build(staging, job.release, job.pipeline.workers(), checked, [&](std::uint64_t bytes) {
      std::lock_guard lock(mutex);
      passed += bytes;
      changed.notify_one();
    });
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_one();
    return result;
  });
  Result<void> reported;
  std::unique_lock lock(mutex);
  for (std::uint64_t shown = 0;;) {
    changed.wait(lock, [&] { return ended || passed != shown; });
    const bool last = ended;
    shown = passed;
    lock.unlock();
    if (reported) {
      job.progress.verified = before + shown;
      reported = job.report();
    }
    lock.lock();
    if (last) break;
  }
  lock.unlock();
  VK_TRY_ASSIGN(auto found, checking.get());
  VK_TRY(reported);
  return found;
}

}  // namespace

Result<Checked> final_check(Job& job, const os::Folder& staged, CheckBehind& behind) {
  const fs::path staging = job.staging();
  // The release document to be stored beside the build is written out meanwhile.
  auto stored = std::async(std::launch::async, [&job] { return job.release.write(); });
  job.progress.phase = "Проверяем установку";
  job.progress.verified = 0;
  VK_TRY(job.report());
  const std::vector<bool> checked = behind.finish();
  VK_TRY(flush(job, staged, checked));
  VK_TRY_ASSIGN(const auto found, check(job, staging, checked));
  job.progress.verified.reset();
  VK_TRY(outcome(job.release, found));
  VK_TRY(job.report());
  // Of the files checked here, what the system said before they were read; of the others (checked
  // behind the writer, or taken unread as their build's record held them), what it says now.
  CheckedRecord record;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Asset& asset = job.release.files[i];
    if (found[i].seen) {
      record.add(asset, *found[i].seen);
    } else if (auto file = os::open_below(staged, asset.path)) {
      if (auto seen = file->identity()) record.add(asset, *seen);
    }
  }
  // The staged files and their folder entries must reach the device before the build is
  // switched in, or a power cut could leave the state naming a build with missing files.
  std::set<fs::path> folders{staging};
  for (const Asset& asset : job.release.files) {
    for (fs::path folder = (staging / os::to_path(asset.path)).parent_path(); folder != staging; folder = folder.parent_path()) {
      folders.insert(folder);
    }
  }
  const std::vector<fs::path> listed(folders.begin(), folders.end());
  VK_TRY(side_by_side(job.pipeline.workers(), listed.size(), [&](std::size_t i) { return os::sync_folder(listed[i]); }));
  return Checked{stored.get(), std::move(record)};
}

Result<Progress> switch_in(Job& job, const os::Folder& channel, const State& state, const Lenders& lenders,
                           const Checked& checked) {
  VK_TRY_ASSIGN(const std::string name, version_folder(job));
  os::crash_point("staged");
  {
    const fs::path staging = job.staging();
    std::error_code ec;
    fs::rename(staging, job.channel / os::to_path(name), ec);
    if (ec) return std::unexpected(os::system_error("rename " + os::path_text(staging) + " to", job.channel / os::to_path(name), ec));
  }
  os::crash_point("renamed");

  State next = state;
  std::vector<std::string> retired;
  if (job.repair) {
    retired.push_back(*state.current);
  } else if (job.mend) {
    // A rollback: the build in use becomes previous, the damaged one it replaces goes.
    retired.push_back(*state.previous);
    next.previous = state.current;
  } else {
    if (state.previous) retired.push_back(*state.previous);
    next.previous = state.current;
  }
  next.current = name;
  if (!job.mend) next.newest = job.release.version;
  VK_TRY(os::save(job.channel / os::to_path(name + ".json"), checked.document));
  os::crash_point("stored");
  // Without its record a build is only read again where it lends: a record left by another build
  // of that name must not stay.
  if (!checked.record.save(job.channel / os::to_path(name))) (void)channel.remove(name + ".checked");
  VK_TRY(next.commit(job.channel));
  os::crash_point("committed");
  for (const Lender& lender : lenders.builds) {
    if (lender.spare) retired.push_back(os::path_text(lender.folder.filename()));
  }
  retire(channel, next, retired);
  return job.progress;
}

}  // namespace vk::installing
