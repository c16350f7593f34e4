// castvault::DeviceCallWorker: the thread on which a hardware encoder's calls
// run, so that the host's threads wait for a GPU device a bounded time.
//
// Why: PushFrameToEncoder encodes on the host's picture thread, and a GPU
// runtime call may block without a bound (NVENC's synchronous
// nvEncLockBitstream, a CUDA copy or a Media SDK sync on a hung device, a
// driver that stopped answering). The encoders bound their own waits where
// the runtime lets them (Media SDK sync 1 s, AMF full queue 1 s, CUDA
// completion events 1 s); a call that does not return at all is bounded here.
//
// Design:
//  - One worker per open hardware encoder (VideoEncodeThread makes it once
//    the chain opened one; the software encoder runs on the caller's thread).
//    Every call into the encoder after it opened runs as a job on the worker:
//    the picture's encode with what the encode thread reads back from it, and
//    its close (Destory, then delete). The caller waits for a job at most its
//    bound (kDeviceCallBoundMs for a picture and for the close).
//  - A job past its bound is abandoned: Run answers false, the caller treats
//    the encoder as lost (status callback, IsSupportD3D11HWEncode false,
//    later pictures refused) and never calls into it again. The worker takes
//    no further job.
//  - Nothing is freed under a stuck call: a job owns everything it touches
//    (its inputs and outputs, a reference on the host's texture) and keeps it
//    until it returns; the encoder handed to Retire is destroyed on the
//    worker after the stuck call returns. If it never returns, the worker
//    thread, the job and the encoder stay as they are for the life of the
//    process (freeing them would be freeing under the call).
//  - The encoder's lines go through a LogGate. The encode thread closes the
//    gate of an abandoned encoder before it is deleted, so an encoder that
//    returns late never calls into a RecordManager the host deleted.
//
// Threads: Run and Retire are called by one thread at a time (the encode
// thread's callers: the host's picture thread and, for Retire, the control
// thread, both under RecordManager's main lock). The worker thread runs the
// jobs. LogGate::Deliver may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "castvault/ILog.h"
#include "video/EncoderFactory.h"

namespace castvault {

// The longest a host's thread waits for a call of a hardware encoder (a
// picture's encode, or the encoder's close).
constexpr int64_t kDeviceCallBoundMs = 1500;

// A log function that can be cut off: lines reach `log(level, text, user)`
// while the gate is open; Close waits for a line being delivered and drops
// every later one.
class LogGate {
 public:
  LogGate(EncodeCommon::LogFunction log, void* user) : log_(log), user_(user) {}
  // A LogFunction; `gate` is the LogGate.
  static void Deliver(int level, const char* text, void* gate);
  void Close();

 private:
  std::mutex mutex_;
  EncodeCommon::LogFunction log_;  // guarded by mutex_
  void* user_;                     // guarded by mutex_
};

class DeviceCallWorker {
 public:
  // `gate`: kept alive for as long as the worker's thread may log through it.
  explicit DeviceCallWorker(std::shared_ptr<LogGate> gate);
  // Retires an encoder still held (none: the thread just ends).
  ~DeviceCallWorker();
  DeviceCallWorker(const DeviceCallWorker&) = delete;
  DeviceCallWorker& operator=(const DeviceCallWorker&) = delete;

  // Runs `job` on the worker and waits for it at most `bound_ms`. True when
  // it returned in time; false when it did not (it goes on alone, and every
  // later Run answers false at once without running its job).
  bool Run(std::function<void()> job, int64_t bound_ms);
  // Destroys `encoder` (may be null) on the worker once no job runs, and
  // ends the thread. Waits at most `bound_ms` (not at all after an abandoned
  // job); true when the encoder was destroyed and the thread joined in time.
  bool Retire(VideoEncoderPtr encoder, int64_t bound_ms);
  bool stuck() const;

 private:
  struct State;
  static void Loop(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace castvault
