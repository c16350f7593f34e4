// Audio of the demo host: a generator (a test tone, or a looped 16-bit PCM
// WAV file) behind a capture that produces samples at the pace of the wall
// clock, as a sound card would. The library's AAC thread pulls from it
// through the get-audio-data and clear-audio-data callbacks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace demo {

class AudioGenerator {
 public:
  virtual ~AudioGenerator() = default;
  virtual int sample_rate() const = 0;
  virtual int channels() const = 0;
  virtual std::string Describe() const = 0;
  // Writes `frames` interleaved frames starting at frame `first` of the
  // endless signal.
  virtual void Generate(int64_t first, int frames, int16_t* out) = 0;
};

// A sine tone with a 1 kHz pip during the first 60 ms of every second, so
// that the audio can be lined up with the clock in the picture.
std::unique_ptr<AudioGenerator> MakeToneGenerator(int sample_rate, int channels, double hz);
// Null and *error set when the file is not a 16-bit PCM WAV file.
std::unique_ptr<AudioGenerator> OpenWavGenerator(const std::string& path, std::string* error);

// Counters of a capture, for the summary.
struct CaptureStats {
  int64_t frames_delivered = 0;
  int64_t calls_served = 0;
  int64_t calls_empty = 0;  // the source had not enough samples yet
  int64_t frames_overrun = 0;  // dropped because nobody read them in time
  int64_t clears = 0;
};

// Thread-safe: started by the control thread, read by the AAC thread.
class PacedCapture {
 public:
  explicit PacedCapture(std::unique_ptr<AudioGenerator> generator);

  // Starts producing samples in real time; sample 0 belongs to `start`.
  void Start(std::chrono::steady_clock::time_point start);
  // The get-audio-data callback: fills exactly `bytes` bytes of interleaved
  // s16 PCM and returns `bytes`, or returns 0 when fewer samples than asked
  // for have been captured so far.
  int Read(void* buffer, int bytes);
  // The clear-audio-data callback: drops everything captured so far.
  int Clear();

  CaptureStats stats() const;
  const AudioGenerator& generator() const { return *generator_; }

 private:
  int64_t CapturedLocked() const;

  const std::unique_ptr<AudioGenerator> generator_;
  const int frame_bytes_;
  const int64_t capacity_frames_;  // the capture buffer holds one second
  mutable std::mutex mutex_;
  bool started_ = false;                            // guarded by mutex_
  std::chrono::steady_clock::time_point start_{};   // guarded by mutex_
  int64_t read_position_ = 0;                       // guarded by mutex_
  CaptureStats stats_;                              // guarded by mutex_
};

}  // namespace demo
