// FileTracker: the files the demo expects from the library and what the
// file-done and write-error callbacks said about them. The callbacks arrive
// on the library's muxing threads; the control thread waits here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace demo {

struct OutputFile {
  std::string label;  // "recording", "highlight", ...
  std::string path;   // absolute, UTF-8
  bool expected = true;  // false: reported by the library without being asked for
  bool done = false;     // the file-done callback came
  int error_code = 0;    // the write-error callback's code, or -5 / -1 for a refused start
  double done_at_s = 0;  // seconds since the start of the run
};

class FileTracker {
 public:
  void Expect(const std::string& label, const std::string& path);
  // A start the library refused outright (StartRecord returned -1).
  void Refused(const std::string& path, int code);
  void OnDone(const std::string& path, double at_s);
  void OnError(const std::string& path, int code, double at_s);

  bool IsDone(const std::string& path) const;
  // Expected files with neither a file-done nor an error report yet.
  int Pending() const;
  int Finished() const;  // done or failed, expected or not
  int Expected() const;
  // Waits until nothing is pending or until `until`; true when nothing is.
  bool WaitPending(std::chrono::steady_clock::time_point until) const;
  std::vector<OutputFile> Snapshot() const;

 private:
  OutputFile* FindLocked(const std::string& path);
  // A report for a path nobody asked for is listed as "unrequested".
  OutputFile* FindOrAddLocked(const std::string& path);
  int PendingLocked() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<OutputFile> files_;  // guarded by mutex_
};

}  // namespace demo
