// Helpers for the replay cache suites: a collecting logger, a short real
// H.264 stream (libx264 through libavcodec, 4-byte length-prefixed NAL units)
// stamped on a 33 ms timeline, the stream parameters of that video, and a
// muxing thread with its completion reports.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "castvault/FramePacket.h"
#include "castvault/ILog.h"

namespace castvault {
class Mp4MuxThread;
class RecorderCacheList;
struct Mp4RecordParams;
}  // namespace castvault

namespace cachetest {

// Video frame i has pts = dts = kBasePts + i * 1000 / kFps in whole ms (steps
// of 33 and 34 ms, as the encoders stamp them) and is a key frame when
// i % kGop == 0.
constexpr int64_t kBasePts = 1000;
constexpr int kFps = 30;
constexpr int kGop = 10;
constexpr int kWidth = 160;
constexpr int kHeight = 120;

inline int64_t Pts(int i) { return kBasePts + int64_t{i} * 1000 / kFps; }
inline bool IsKey(int i) { return i % kGop == 0; }

// Collects every line; may be called from any thread.
class TestLog : public EncodeCommon::ILog {
 public:
  std::string Log(int level, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));
  size_t LineCount() const;
  // Lines equal to `text`.
  int Count(const std::string& text) const;
  // Lines logged at `level` that begin with `prefix`.
  int CountAtLevel(int level, const std::string& prefix) const;
  // Waits until a line equal to `text` has been logged.
  bool WaitFor(const std::string& text, int64_t timeout_ms) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<int> levels_;  // level of each line
};

// A packet with `size` payload bytes (filled with `fill`) and the given times.
std::shared_ptr<FramePacket> MakePacket(int64_t pts, int64_t dts, int size = 16, uint8_t fill = 0);
// Video frame i of the test stream (the encoded pictures repeat every
// kFrames frames), stamped on the timeline above.
std::shared_ptr<FramePacket> VideoFrame(int i);
// Caches video frames [from, to) of the test stream.
void FeedVideo(castvault::RecorderCacheList& cache, int from, int to);

// Parameters of the test stream, with its AVC decoder configuration record;
// `log` is the muxing thread's logger.
std::shared_ptr<castvault::Mp4RecordParams> MakeParams(EncodeCommon::ILog* log);

// A muxing thread whose file-done and error reports are recorded. The
// destructor exits the thread, lets go of it and waits (bounded) until every
// other holder, such as a clip writer, has let go too.
class MuxHarness {
 public:
  MuxHarness();
  ~MuxHarness();
  MuxHarness(const MuxHarness&) = delete;
  MuxHarness& operator=(const MuxHarness&) = delete;

  std::shared_ptr<castvault::Mp4MuxThread> mux;

  bool WaitDone(const std::string& path, int64_t timeout_ms) const;
  int DoneCount(const std::string& path) const;
  int ErrorCount() const;
  // Codes of the error reports for `path`, in order.
  std::vector<int> Errors(const std::string& path) const;
  bool WaitError(const std::string& path, int64_t timeout_ms) const;

 private:
  struct Reports;
  std::shared_ptr<Reports> reports_;
};

bool FileExists(const std::string& path);
// Decoded video frames of a written file (ffprobe -count_frames over every
// sample, ignoring the edit list), -1 when it has no readable video stream.
int VideoFrameCount(const std::string& path);
// Duration of the written video stream in seconds, 0 when unknown.
double VideoDuration(const std::string& path);

}  // namespace cachetest
