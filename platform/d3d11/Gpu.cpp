// The simulated GPU timeline of a device, and the layer's reports.
#include "platform/d3d11/Gpu.h"

#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/d3d11/D3D11.h"

namespace d3d11sw {
namespace {

constexpr long kMaxDelayMs = 1000;

std::atomic<uint64_t> g_reports{0};
std::atomic<uint64_t> g_gpu_cpu_ns{0};

uint64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

Timeline::Timeline(std::chrono::milliseconds delay) : delay_(delay) {
  worker_ = std::thread([this] { Run(); });
}

Timeline::~Timeline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    draining_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

uint64_t Timeline::Submit(std::vector<std::function<void()>> batch) {
  uint64_t fence = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Batch{std::chrono::steady_clock::now() + delay_, std::move(batch)});
    fence = ++submitted_;
  }
  changed_.notify_all();
  return fence;
}

uint64_t Timeline::Submitted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return submitted_;
}

bool Timeline::Reached(uint64_t fence) {
  std::lock_guard<std::mutex> lock(mutex_);
  return completed_ >= fence;
}

void Timeline::Wait(uint64_t fence) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return completed_ >= fence; });
}

bool Timeline::WaitUntil(uint64_t fence, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return completed_ >= fence; });
}

void Timeline::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    if (!draining_) {
      const auto due = queue_.front().due;
      // Lagging behind: the batch is not started before it is due.
      if (changed_.wait_until(lock, due, [&] { return draining_; })) continue;
    }
    Batch batch = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    const uint64_t start = ThreadCpuNs();
    for (auto& work : batch.work) work();
    batch.work.clear();  // what the work held goes before the fence is reached
    g_gpu_cpu_ns.fetch_add(ThreadCpuNs() - start);
    lock.lock();
    ++completed_;
    changed_.notify_all();
  }
}

std::chrono::milliseconds GpuDelayFor(int adapter_delay_ms) {
  if (adapter_delay_ms >= 0) return std::chrono::milliseconds(adapter_delay_ms);
  const char* text = std::getenv("CASTVAULT_SIM_GPU_DELAY_MS");
  if (!text || !*text) return std::chrono::milliseconds(0);
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0 || value > kMaxDelayMs) {
    std::fprintf(stderr, "castvault_d3d11: CASTVAULT_SIM_GPU_DELAY_MS=%s ignored (0 to %ld)\n",
                 text, kMaxDelayMs);
    return std::chrono::milliseconds(0);
  }
  return std::chrono::milliseconds(value);
}

void Report(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  g_reports.fetch_add(1);
  std::fprintf(stderr, "%s%s\n", kReportPrefix, text);
}

uint64_t GetReportCount() { return g_reports.load(); }

uint64_t TakeReports() { return g_reports.exchange(0); }

uint64_t GetGpuThreadCpuNs() { return g_gpu_cpu_ns.load(); }

}  // namespace d3d11sw
