/*
 * Keeps one OutputFile per path in a vector guarded by a single mutex. The library's callbacks
 * mark files done or failed and then notify the condition variable that WaitPending sleeps on.
 * Paths registered by Expect count toward Pending. Reports for unknown paths are added as
 * unrequested entries, which never do.
 */
#include "Files.h"

namespace demo {

// Linear search by exact string; the pointer is usable only while the lock is held and until the
// next push_back.
OutputFile* FileTracker::FindLocked(const std::string& path) {
  for (OutputFile& file : files_) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

// A failed or refused file stops counting. For example, an expected path with error_code -1 is not
// waited for.
int FileTracker::PendingLocked() const {
  int pending = 0;
  for (const OutputFile& file : files_) {
    if (file.expected && !file.done && file.error_code == 0) ++pending;
  }
  return pending;
}

void FileTracker::Expect(const std::string& label, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Re-expecting a known path keeps its done and error state, so a report that arrived before
  // Expect is adopted.
  if (OutputFile* file = FindLocked(path)) {
    file->label = label;
    file->expected = true;
    return;
  }
  OutputFile file;
  file.label = label;
  file.path = path;
  files_.push_back(file);
}

void FileTracker::Refused(const std::string& path, int code) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (OutputFile* file = FindLocked(path)) {
      // Keeps the first code and touches only paths already tracked.
      if (file->error_code == 0) file->error_code = code;
    }
  }
  // Notifying after the lock is released lets woken waiters take the mutex at once.
  changed_.notify_all();
}

OutputFile* FileTracker::FindOrAddLocked(const std::string& path) {
  if (OutputFile* file = FindLocked(path)) return file;
  OutputFile extra;
  extra.label = "unrequested";
  extra.path = path;
  extra.expected = false;
  files_.push_back(extra);
  // Safe to return because the lock is still held by the caller.
  return &files_.back();
}

void FileTracker::OnDone(const std::string& path, double at_s) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    OutputFile* file = FindOrAddLocked(path);
    // Set even if an error was recorded; Finished still counts such a file once.
    file->done = true;
    file->done_at_s = at_s;
  }
  changed_.notify_all();
}

void FileTracker::OnError(const std::string& path, int code, double at_s) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    OutputFile* file = FindOrAddLocked(path);
    // Unlike Refused, a later error overwrites an earlier code.
    file->error_code = code;
    file->done_at_s = at_s;
  }
  changed_.notify_all();
}

bool FileTracker::IsDone(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const OutputFile& file : files_) {
    // Only the first entry for the path counts; unknown or failed paths give false.
    if (file.path == path) return file.done;
  }
  return false;
}

int FileTracker::Pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return PendingLocked();
}

int FileTracker::Finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int finished = 0;
  for (const OutputFile& file : files_) {
    if (file.done || file.error_code != 0) ++finished;
  }
  return finished;
}

int FileTracker::Expected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int expected = 0;
  for (const OutputFile& file : files_) {
    if (file.expected) ++expected;
  }
  return expected;
}

bool FileTracker::WaitPending(std::chrono::steady_clock::time_point until) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked before sleeping and after every wakeup; at the deadline its current
  // value is returned.
  return changed_.wait_until(lock, until, [this] { return PendingLocked() == 0; });
}

std::vector<OutputFile> FileTracker::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy, so the caller reads it without holding the lock.
  return files_;
}

}  // namespace demo
