// What the callbacks of one or more muxing threads reported, for the tests of
// Mp4MuxThread. Every wait is bounded (10 s).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mp4/Mp4MuxThread.h"

namespace mp4test {

using namespace std::chrono_literals;

class Events {
 public:
  // Run inside m_onError / m_onDone, on the loop's thread, after the report
  // is kept.
  std::function<void(const std::wstring&, int)> on_error;
  std::function<void(const std::wstring&)> on_done;

  void Attach(castvault::Mp4MuxThread& mux) {
    mux.m_onError = [this](const std::wstring& path, int code) {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_errors.emplace_back(path, code);
      }
      if (on_error) on_error(path, code);
      m_changed.notify_all();
    };
    mux.m_onDone = [this](const std::wstring& path) {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done.push_back(path);
      }
      m_changed.notify_all();
      if (on_done) on_done(path);
    };
  }
  bool WaitForErrors(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, 10s, [&] { return m_errors.size() >= count; });
  }
  bool WaitForDone(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, 10s, [&] { return m_done.size() >= count; });
  }
  std::vector<std::pair<std::wstring, int>> errors() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errors;
  }
  std::vector<std::wstring> done() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_done;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::pair<std::wstring, int>> m_errors;
  std::vector<std::wstring> m_done;
};

}  // namespace mp4test
