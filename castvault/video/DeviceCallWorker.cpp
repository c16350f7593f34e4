#include "video/DeviceCallWorker.h"

#include <chrono>
#include <condition_variable>
#include <utility>

namespace castvault {

void LogGate::Deliver(int level, const char* text, void* gate) {
  auto* self = static_cast<LogGate*>(gate);
  if (!self) return;
  std::lock_guard<std::mutex> lock(self->mutex_);
  if (self->log_) self->log_(level, text, self->user_);
}

void LogGate::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_ = nullptr;
  user_ = nullptr;
}

struct DeviceCallWorker::State {
  explicit State(std::shared_ptr<LogGate> g) : gate(std::move(g)) {}
  std::mutex mutex;
  std::condition_variable changed;
  std::function<void()> job;  // the job to run next; guarded by mutex
  bool job_done = true;       // guarded by mutex
  bool stuck = false;         // a job ran past its bound; guarded by mutex
  bool retiring = false;      // guarded by mutex
  bool retired = false;       // the encoder is destroyed; guarded by mutex
  VideoEncoderPtr encoder;    // to destroy at the end; guarded by mutex
  std::shared_ptr<LogGate> gate;
};

DeviceCallWorker::DeviceCallWorker(std::shared_ptr<LogGate> gate)
    : state_(std::make_shared<State>(std::move(gate))) {
  thread_ = std::thread(&DeviceCallWorker::Loop, state_);
}

DeviceCallWorker::~DeviceCallWorker() {
  if (thread_.joinable()) Retire(nullptr, kDeviceCallBoundMs);
}

void DeviceCallWorker::Loop(std::shared_ptr<State> state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    state->changed.wait(lock, [&] { return state->job || state->retiring; });
    if (state->job) {
      std::function<void()> job = std::move(state->job);
      state->job = nullptr;
      lock.unlock();
      job();
      job = nullptr;  // what it owns goes before it counts as done
      lock.lock();
      state->job_done = true;
      state->changed.notify_all();
      continue;
    }
    VideoEncoderPtr encoder = std::move(state->encoder);
    lock.unlock();
    encoder.reset();
    lock.lock();
    state->retired = true;
    state->changed.notify_all();
    return;
  }
}

bool DeviceCallWorker::Run(std::function<void()> job, int64_t bound_ms) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->stuck || state_->retiring) return false;
  state_->job = std::move(job);
  state_->job_done = false;
  state_->changed.notify_all();
  if (state_->changed.wait_for(lock, std::chrono::milliseconds(bound_ms),
                               [&] { return state_->job_done; })) {
    return true;
  }
  state_->stuck = true;
  return false;
}

bool DeviceCallWorker::Retire(VideoEncoderPtr encoder, int64_t bound_ms) {
  if (!thread_.joinable()) return false;  // retired already; `encoder` goes here
  bool done = false;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->encoder = std::move(encoder);
    state_->retiring = true;
    state_->changed.notify_all();
    if (!state_->stuck) {
      done = state_->changed.wait_for(lock, std::chrono::milliseconds(bound_ms),
                                      [&] { return state_->retired; });
    }
  }
  if (done) {
    thread_.join();
  } else {
    // The thread owns its state; it ends when the call it is in returns.
    thread_.detach();
  }
  return done;
}

bool DeviceCallWorker::stuck() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->stuck;
}

}  // namespace castvault
