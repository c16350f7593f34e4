// castvault::Mp4MuxThread: the worker that owns one Mp4Mux and writes the
// packets queued to it, one file after another.
//
// Producers (encode workers, clip writers, the control thread) call Start,
// Stop and PushPacket from their own threads; the run loop on the worker
// thread is the only user of the Mp4Mux. Commands run strictly in order and
// every packet queued before a stop is written before that file closes.
// m_onError(path, code) and m_onDone(path) run on the worker thread.
// The owner calls Exit() before releasing the object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "castvault/FramePacket.h"

namespace castvault {

struct Mp4RecordParams;

// A packet with the stamps of the recorder that queued it. The stamps travel
// beside the shared packet, so one packet can be written by two files with
// each one's values.
struct StampedPacket {
  std::shared_ptr<FramePacket> packet;
  int64_t first_frame_pts = 0;
  int32_t index = 0;
  int32_t media_type = -1;  // 0 video, 1 audio; anything else is dropped
};

class Mp4MuxThread {
 public:
  Mp4MuxThread();
  virtual ~Mp4MuxThread();

  std::function<void(const std::wstring& path, int code)> m_onError;
  std::function<void(const std::wstring& path)> m_onDone;

  // Queues the start of a file at `path`; launches the run loop if needed.
  void Start(const std::wstring& path, std::shared_ptr<Mp4RecordParams> params);
  // Queues the end of the file at `path` (nothing after a write error).
  void Stop(const std::wstring& path);
  // Ends the run loop (finishing a file whose stop is queued) and waits for it
  // at most 10000 ms.
  void Exit();
  // 0 queued, -1 refused (the run loop is not running).
  int PushPacket(StampedPacket packet);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace castvault
