/*
 * A simpler host for the control tests. SmallConfig writes the configuration text with fixed
 * bitrates and audio format. The constructor routes the manager's log, error and file-done
 * callbacks into vectors guarded by mutex_, notifying cv_ for errors and finished files. A picture
 * thread pushes changing BGRA pictures at the requested rate, and the Wait methods block on cv_
 * until their predicate holds or the timeout passes.
 */
#include "control/Host.h"

#include <algorithm>
#include <cstdint>

namespace testutil {

std::string SmallConfig(int width, int height, int fps, bool capture_audio) {
  // gopsize equals fps, one keyframe interval per second: fps 30 gives "gopsize":30.
  return "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
         ",\"fps\":" + std::to_string(fps) + ",\"vbr\":600000,\"gopsize\":" + std::to_string(fps) +
         ",\"spr\":44100,\"channels\":2,\"abr\":96000,\"encmode\":0,\"capture_audio\":" +
         (capture_audio ? "true" : "false") + "}";
}

Host::Host() {
  manager.m_logCallback = [this](int, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(text));
  };
  manager.m_errorCallback = [this](const std::wstring& path, int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.emplace_back(path, code);
    cv_.notify_all();
  };
  manager.m_fileDoneCallback = [this](const std::wstring& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_.push_back(path);
    cv_.notify_all();
  };
}

Host::~Host() {
  // The picture thread is joined first, so no push is in flight when the cache stops.
  StopPictures();
  manager.StopEncodeCache();
  // The manager outlives the members its callbacks use.
  manager.m_logCallback = nullptr;
  manager.m_errorCallback = nullptr;
  manager.m_fileDoneCallback = nullptr;
}

void Host::StartPictures(int width, int height, int fps) {
  StopPictures();
  pushing_ = true;
  picture_thread_ = std::thread([this, width, height, fps] {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    auto next = std::chrono::steady_clock::now();
    // Integer microseconds: 30 fps gives 33333 µs. next advances from a fixed start, so time spent
    // drawing does not add up; a thread that falls behind pushes back to back until it catches up.
    const auto interval = std::chrono::microseconds(1000000 / fps);
    for (int frame = 0; pushing_; ++frame) {
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
          // The values wrap modulo 256 and shift with the frame number, so consecutive pictures
          // differ.
          p[0] = static_cast<uint8_t>(x + frame * 4);
          p[1] = static_cast<uint8_t>(y + frame * 2);
          p[2] = static_cast<uint8_t>((x ^ y) + frame);
          p[3] = 255;
        }
      }
      RawBuffer picture{};
      picture.type = RAW_BUFFER_BGRA;
      picture.plane[0] = pixels.data();
      // Only a positive result counts as encoded; zero and negative results are not counted.
      if (manager.PushFrameToEncoder(picture, width, height) > 0) {
        encoded_++;
        cv_.notify_all();
      }
      next += interval;
      std::this_thread::sleep_until(next);
    }
  });
}

void Host::StopPictures() {
  // The loop sees the flag at its next test, after at most one interval's sleep; StartPictures
  // calls this first, so only one picture thread runs.
  pushing_ = false;
  if (picture_thread_.joinable()) picture_thread_.join();
}

bool Host::WaitForFileDone(const std::wstring& path, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before waiting, and the vectors are never cleared, so events recorded
  // earlier in the test also satisfy it; false means the timeout passed.
  return cv_.wait_for(lock, timeout,
                      [&] { return std::find(done_.begin(), done_.end(), path) != done_.end(); });
}

bool Host::WaitForError(int code, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    return std::any_of(errors_.begin(), errors_.end(), [&](const auto& e) { return e.second == code; });
  });
}

bool Host::WaitForEncodedPictures(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return encoded_.load() >= count; });
}

std::vector<std::pair<std::wstring, int>> Host::errors() const {
  // Returns a copy, so the caller reads it without holding the lock.
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

std::vector<std::wstring> Host::files_done() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_;
}

std::vector<std::string> Host::log_lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool Host::Logged(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Matches only a whole log line exactly, not a part of one.
  return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
}

}  // namespace testutil
