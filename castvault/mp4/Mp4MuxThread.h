// castvault::Mp4MuxThread: the worker that owns one Mp4Mux and writes the
// packets queued to it, one file after another.
//
// Producers (encode workers, clip writers, the control thread) call Start,
// Stop and PushPacket from their own threads; the run loop on the worker
// thread is the only user of the Mp4Mux. Commands run strictly in order and
// every packet queued before a stop is written before that file closes.
// m_onError(path, code) and m_onDone(path) run on the worker thread.
// The owner calls Exit() before releasing the object.
//
// Callbacks: the owner assigns m_onError and m_onDone before the first Start;
// each Start takes a copy of them for the run loop. m_onDone(path) comes only
// for a file that was finished; a file that could not be opened gives
// m_onError(path, -10) (and the first packet after it -1, which stops the
// loop), a packet that cannot be written because the file has failed (not
// open, disk full) gives the writer's -1 and stops the loop, and a file whose
// trailer cannot be written gives m_onError(path, -10) instead of m_onDone.
// When the loop stops, a start still queued behind is reported with -10.
//
// Lifetime: the run loop holds its own state (queues, writer, flags) by
// shared pointer, never the Mp4MuxThread. If the loop outlives Exit's wait
// and the object is destroyed, the loop finishes alone: the destructor stops
// it and detaches the callbacks and the log, so that nothing reaches the
// owner once the destructor has returned (it waits for a callback or log line
// being delivered at that moment). A Start after a loop that has not ended
// gives the new loop a state and a writer of its own: two loops never share
// one Mp4Mux.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
  // Ends the run loop and waits for it at most 10000 ms (not at all when
  // called from a callback, on the loop's own thread). A file whose stop is
  // already queued is finished and reported; other queued packets and
  // commands are dropped, and a start dropped so is reported as
  // m_onError(path, -10).
  void Exit();
  // 0 queued, -1 refused (the run loop is not running, or is ending).
  int PushPacket(StampedPacket packet);

 private:
  struct State;
  struct Callbacks;
  std::shared_ptr<State> CurrentState();

  std::mutex state_mutex_;        // guards state_ (the pointer, not the state)
  std::shared_ptr<State> state_;  // the current run loop's state
  // Shared by every run loop this object started; detached by the destructor.
  const std::shared_ptr<Callbacks> callbacks_;
};

}  // namespace castvault
