// The simulated GPU timeline of a device, and the layer's reports.
#include "platform/d3d11/Gpu.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/d3d11/D3D11.h"
#include "platform/d3d11/Reports.h"

namespace d3d11sw {
namespace {

// Largest delay accepted from the environment variable; a larger value is reported and replaced by
// 0.
constexpr long kMaxDelayMs = 1000;

// Every report of the process. Never destroyed: reports made while modules
// unload (after static destructors ran) still find it.
struct ReportBook {
  std::mutex mutex;
  // Every report since the process started, whereas untaken is reset by each take or set-aside.
  uint64_t total = 0;                   // guarded by mutex
  uint64_t untaken = 0;                 // guarded by mutex
  std::vector<std::string> texts;       // of the untaken ones, the first few; guarded by mutex
  uint64_t aside = 0;                   // made outside any test; guarded by mutex
  std::vector<std::string> aside_texts; // guarded by mutex
  std::atomic<bool> fail_process{false};
};
ReportBook& Book() {
  static ReportBook* book = new ReportBook;
  return *book;
}
// CPU time spent running batches, summed over the worker threads of all timelines and read by
// GetGpuThreadCpuNs.
std::atomic<uint64_t> g_gpu_cpu_ns{0};

uint64_t ThreadCpuNs() {
  timespec ts{};
  // Measures this thread's CPU time only, so time spent waiting on the condition variable is not
  // counted.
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
    // With draining_ set, queued batches run without waiting for their due time, and the worker
    // returns only once the queue is empty, so join follows the completion of every submitted
    // batch.
    draining_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

uint64_t Timeline::Submit(std::vector<std::function<void()>> batch) {
  uint64_t fence = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each batch is due one delay after its submission. Fences count up from 1 in submit order,
    // and batches complete in the same order, so fence n is reached once completed_ is at least n.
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
  // Returns false when the deadline passes before the fence is reached.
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
    // The lock is released while work runs, so Submit, Reached and Wait from other threads are not
    // blocked by a long batch.
    lock.unlock();
    const uint64_t start = ThreadCpuNs();
    for (auto& work : batch.work) work();
    batch.work.clear();  // what the work held goes before the fence is reached
    g_gpu_cpu_ns.fetch_add(ThreadCpuNs() - start);
    lock.lock();
    // Counting only after the work is cleared means that a waiter who sees the fence also sees
    // what the work held released.
    ++completed_;
    changed_.notify_all();
  }
}

std::chrono::milliseconds GpuDelayFor(int adapter_delay_ms) {
  // An adapter value of 0 or more overrides the environment; a negative value defers to it.
  if (adapter_delay_ms >= 0) return std::chrono::milliseconds(adapter_delay_ms);
  const char* text = std::getenv("CASTVAULT_SIM_GPU_DELAY_MS");
  if (!text || !*text) return std::chrono::milliseconds(0);
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // Text such as "12ms", "-3" or "2000" is reported on stderr and gives a delay of 0.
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
  // A text longer than 511 characters is cut off.
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  ReportBook& book = Book();
  {
    std::lock_guard<std::mutex> lock(book.mutex);
    ++book.total;
    ++book.untaken;
    // Beyond kKeptReportTexts, texts are dropped but still counted.
    if (book.texts.size() < kKeptReportTexts) book.texts.emplace_back(text);
  }
  std::fprintf(stderr, "%s%s\n", kReportPrefix, text);
}

uint64_t GetReportCount() {
  ReportBook& book = Book();
  std::lock_guard<std::mutex> lock(book.mutex);
  return book.untaken;
}

TakenReports TakeReportsWithTexts() {
  ReportBook& book = Book();
  std::lock_guard<std::mutex> lock(book.mutex);
  TakenReports taken;
  taken.count = book.untaken;
  taken.texts.swap(book.texts);
  book.untaken = 0;
  return taken;
}

uint64_t TakeReports() { return TakeReportsWithTexts().count; }

uint64_t SetReportsAside() {
  ReportBook& book = Book();
  std::lock_guard<std::mutex> lock(book.mutex);
  const uint64_t count = book.untaken;
  book.aside += count;
  // Texts are moved until aside_texts is full; any others are lost, though the aside count
  // includes them.
  for (std::string& text : book.texts) {
    if (book.aside_texts.size() < kKeptReportTexts) book.aside_texts.push_back(std::move(text));
  }
  book.texts.clear();
  book.untaken = 0;
  return count;
}

uint64_t GetTotalReportCount() {
  ReportBook& book = Book();
  std::lock_guard<std::mutex> lock(book.mutex);
  return book.total;
}

void FailProcessOnReports() { Book().fail_process = true; }

namespace {

// Runs when the layer is unloaded: at the process's end, after the modules
// that depend on it (the stand-in runtimes among them) were finalised.
__attribute__((destructor)) void CheckReportsAtUnload() {
  ReportBook& book = Book();
  if (!book.fail_process) return;
  std::lock_guard<std::mutex> lock(book.mutex);
  // Counts reports set aside between tests plus those still untaken at the end.
  const uint64_t count = book.aside + book.untaken;
  if (count == 0) return;
  // Flushing stdout first makes pending output appear before the marker.
  std::fflush(stdout);
  std::fprintf(stderr,
               "%s%llu report(s) of the Direct3D 11 layer or a stand-in runtime made outside any "
               "test or while the process ended:\n",
               kReportsFailedMarker, static_cast<unsigned long long>(count));
  for (const std::string& text : book.aside_texts) {
    std::fprintf(stderr, "  (between tests) %s\n", text.c_str());
  }
  for (const std::string& text : book.texts) {
    std::fprintf(stderr, "  (at the end) %s\n", text.c_str());
  }
  std::fflush(stderr);
  // _exit ends the process with status 1 without running the remaining destructors or atexit
  // handlers.
  _exit(1);
}

}  // namespace

uint64_t GetGpuThreadCpuNs() { return g_gpu_cpu_ns.load(); }

}  // namespace d3d11sw
