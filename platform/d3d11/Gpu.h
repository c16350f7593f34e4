// The simulated GPU of a device: a worker thread that runs submitted work in
// order, later than the CPU submitted it. Internal to libcastvault_d3d11.so.
//
// Threads: every member function is thread-safe. Work runs on the worker
// thread only, one item at a time, in submission order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace d3d11sw {

class Timeline {
 public:
  // Work submitted at t starts no earlier than t + delay.
  explicit Timeline(std::chrono::milliseconds delay);
  // Runs what was submitted (without the delay), then stops the worker.
  ~Timeline();
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  // Queues a batch; returns its fence, the count of batches submitted so far.
  // An empty batch is queued as well (a point to wait for).
  uint64_t Submit(std::vector<std::function<void()>> batch);
  uint64_t Submitted();
  bool Reached(uint64_t fence);
  // Blocks until the worker finished the batch of `fence`.
  void Wait(uint64_t fence);
  // Until `fence` or the deadline; true when reached.
  bool WaitUntil(uint64_t fence, std::chrono::steady_clock::time_point deadline);

 private:
  struct Batch {
    std::chrono::steady_clock::time_point due;
    std::vector<std::function<void()>> work;
  };
  void Run();

  const std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> queue_;  // guarded by mutex_
  uint64_t submitted_ = 0;   // guarded by mutex_
  uint64_t completed_ = 0;   // guarded by mutex_
  bool stopping_ = false;    // guarded by mutex_
  bool draining_ = false;    // guarded by mutex_: run the rest without delay
  std::thread worker_;
};

// The delay of a new device: the adapter's gpudelay, else
// CASTVAULT_SIM_GPU_DELAY_MS, else 0.
std::chrono::milliseconds GpuDelayFor(int adapter_delay_ms);

}  // namespace d3d11sw
