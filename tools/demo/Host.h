// Host: what the demo keeps for the library's callbacks, and the callbacks
// themselves. The library calls the log callback from any of its threads,
// file-done and write errors from its muxing threads, and the encoder status
// from the thread that opens the encoder; the control thread reads what they
// left here. A Host outlives the RecordManager whose callbacks point at it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "Console.h"
#include "Files.h"
#include "Gpu.h"
#include "Text.h"
#include "castvault/RecordManager.h"

namespace demo {

// The write-error codes of the error callback.
constexpr int kErrorDiskSpace = -5;
constexpr int kErrorWriteFile = -10;

// What a write-error code (or a refused start's -1) means.
std::string ErrorMeaning(int code);

struct Host {
  Console console;
  FileTracker files;
  bool verbose = false;
  std::atomic<int64_t> start_ns{0};  // steady clock of the run's start
  std::atomic<int> log_lines{0};
  std::atomic<int> log_errors{0};
  std::atomic<bool> audio_started{false};
  std::mutex status_mutex;
  std::string encoder_status;  // guarded by status_mutex
  EncoderChain encoders;       // the video encoder, from the log lines

  double Seconds() const {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    return static_cast<double>(now - start_ns.load()) / 1e9;
  }
  void Event(const std::string& text) {
    console.Event(Format("[%6.2f s] %s", Seconds(), text.c_str()));
  }
};

// Points the manager's four callbacks at `host`. Control thread, before
// StartEncodeCache.
void AssignCallbacks(Host* host, RecordManager* manager);

}  // namespace demo
