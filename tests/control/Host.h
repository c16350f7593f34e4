// A host for the tests: drives a RecordManager the way an application does,
// with a picture thread pushing a moving BGRA pattern in real time and
// callbacks recorded for the assertions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "castvault/RecordManager.h"

namespace testutil {

std::string SmallConfig(int width = 320, int height = 240, int fps = 30, bool capture_audio = false);

class Host {
 public:
  Host();
  ~Host();

  RecordManager manager;

  // Picture thread: pushes width x height BGRA pictures at `fps` until
  // StopPictures().
  void StartPictures(int width, int height, int fps);
  void StopPictures();
  int pictures_encoded() const { return encoded_.load(); }

  bool WaitForFileDone(const std::wstring& path, std::chrono::milliseconds timeout);
  bool WaitForError(int code, std::chrono::milliseconds timeout);
  bool WaitForEncodedPictures(int count, std::chrono::milliseconds timeout);

  std::vector<std::pair<std::wstring, int>> errors() const;
  std::vector<std::wstring> files_done() const;
  std::vector<std::string> log_lines() const;
  bool Logged(const std::string& text) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::wstring, int>> errors_;
  std::vector<std::wstring> done_;
  std::vector<std::string> lines_;
  std::thread picture_thread_;
  std::atomic<bool> pushing_{false};
  std::atomic<int> encoded_{0};
};

}  // namespace testutil
