// Fakes for the audio tests: a logger that records lines and packets in one
// ordered event list, and a PCM source with switchable behaviour.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "castvault/FramePacket.h"
#include "castvault/ILog.h"
#include "platform/Platform.h"

namespace audiotest {

struct AudioEvent {
  bool is_packet = false;
  int level = 0;          // log lines
  std::string text;       // log lines
  int32_t index = 0;      // packets
  int64_t pts_ms = 0;     // packets
  int64_t pts_samples = 0;  // packets
  int64_t clock_ms = 0;   // packets: the stream clock when the packet came out
  int64_t arrival_ms = 0; // now_ms when recorded
};

// Log lines and packets of one encoder, in the order the encode thread made
// them. Safe to read from the test thread while the encoder runs.
class EventLog : public EncodeCommon::ILog {
 public:
  std::string Log(int level, const char* format, ...) override
      __attribute__((format(printf, 3, 4))) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    AudioEvent event;
    event.level = level;
    event.text = line;
    Add(std::move(event));
    return line;
  }

  void AddPacket(const FramePacket& packet, int64_t clock_ms) {
    AudioEvent event;
    event.is_packet = true;
    event.index = packet.index;
    event.pts_ms = packet.pts;
    event.pts_samples = packet.pts_samples;
    event.clock_ms = clock_ms;
    Add(std::move(event));
  }

  std::vector<AudioEvent> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  std::vector<AudioEvent> Packets() {
    std::vector<AudioEvent> packets;
    for (const AudioEvent& e : Snapshot()) {
      if (e.is_packet) packets.push_back(e);
    }
    return packets;
  }

  // Log lines that begin with `prefix`.
  int CountLines(const std::string& prefix) {
    int n = 0;
    for (const AudioEvent& e : Snapshot()) {
      if (!e.is_packet && e.text.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }

  int CountPackets() { return static_cast<int>(Packets().size()); }

 private:
  void Add(AudioEvent event) {
    event.arrival_ms = platform::now_ms();
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }

  std::mutex mutex_;
  std::vector<AudioEvent> events_;
};

// A host audio source. kPaced delivers frames no faster than real time,
// counted from the moment the mode was set.
class FakeSource {
 public:
  enum Mode { kSilent, kAlways, kPaced };

  FakeSource(int sample_rate, int channels) : sample_rate_(sample_rate), channels_(channels) {}

  // Returns the moment (now_ms) the mode was set.
  int64_t SetMode(Mode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
    paced_start_ms_ = platform::now_ms();
    paced_frames_ = 0;
    first_delivery_ms_ = -1;
    return paced_start_ms_;
  }

  int32_t Read(uint8_t* buffer, int32_t bytes) {
    ++calls;
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = platform::now_ms();
    bool deliver = mode_ != kSilent;
    if (mode_ == kPaced) {
      const int64_t samples = bytes / (2 * channels_);
      const int64_t due_ms = (paced_frames_ * samples * 1000) / sample_rate_;
      deliver = now - paced_start_ms_ >= due_ms;
    }
    if (!deliver) {
      last_empty_ms_ = now;
      return 0;
    }
    if (mode_ == kPaced) ++paced_frames_;
    if (first_delivery_ms_ < 0) {
      first_delivery_ms_ = now;
      empty_before_first_delivery_ms_ = last_empty_ms_;
    }
    std::memset(buffer, 0, static_cast<size_t>(bytes));
    ++delivered;
    return bytes;
  }

  // now_ms of the last empty read before the first delivery since the mode
  // was set; -1 before that delivery.
  int64_t EmptyReadBeforeFirstDelivery() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_delivery_ms_ < 0 ? -1 : empty_before_first_delivery_ms_;
  }

  std::atomic<int> calls{0};
  std::atomic<int> delivered{0};

 private:
  const int sample_rate_;
  const int channels_;
  std::mutex mutex_;
  Mode mode_ = kSilent;
  int64_t paced_start_ms_ = 0;
  int64_t paced_frames_ = 0;
  int64_t last_empty_ms_ = 0;
  int64_t first_delivery_ms_ = -1;
  int64_t empty_before_first_delivery_ms_ = 0;
};

// Polls `condition` every 2 ms for at most `timeout_ms`.
inline bool WaitFor(const std::function<bool()>& condition, int64_t timeout_ms) {
  const int64_t end = platform::now_ms() + timeout_ms;
  while (!condition()) {
    if (platform::now_ms() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace audiotest
