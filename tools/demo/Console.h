// Console: the demo's terminal output. Event lines (callbacks, schedule
// steps, warnings) and one live progress line share stderr; on a terminal the
// progress line is rewritten in place with a carriage return and every event
// line is printed above it. Without a terminal, progress lines are printed
// as ordinary lines at most once per second.
//
// Thread-safe: the library's threads print callbacks while the control thread
// updates the progress line.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace demo {

class Console {
 public:
  Console();

  // One line of text above the progress line.
  void Event(const std::string& line);
  // Replaces the progress line.
  void Progress(const std::string& line);
  // Leaves the progress line as it is and moves below it; later progress
  // starts a new line.
  void EndProgress();

 private:
  void ClearProgressLocked();
  void DrawProgressLocked();

  std::mutex mutex_;
  const bool tty_;
  std::string progress_;       // guarded by mutex_
  bool progress_shown_ = false;  // guarded by mutex_
  std::chrono::steady_clock::time_point last_plain_progress_{};  // guarded by mutex_
};

}  // namespace demo
