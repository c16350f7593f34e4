// End-to-end recording through the host interface of libcastvault.so alone:
// pictures in through RecordManager::PushFrameToEncoder, a finished MP4 file
// out.
//
//   e2e_bench record WIDTHxHEIGHT BITRATE_BPS PICTURES OUT.mp4
//       Throughput: a recording runs while every picture of PICTURES is
//       pushed as fast as the call returns; then StopRecord, and the clock
//       stops at the file-done callback. The audio worker paces a silent
//       track (capture_audio false). Timing starts with the first push once
//       the stream has started (both workers reported), so every timed push
//       is encoded.
//   e2e_bench realtime WIDTHxHEIGHT BITRATE_BPS PICTURES SECONDS OUT.mp4
//       CPU cost of a live recording: 30 pictures a second (the first 60 of
//       PICTURES, loaded beforehand, in a loop) and a 440 Hz tone through the
//       get-audio-data callback at real-time pace (capture_audio true). After
//       one second of warm-up, the process's user + system time over SECONDS
//       of wall time is the share of one core, split by thread: the picture
//       thread (the caller of PushFrameToEncoder), the AAC encoder thread,
//       the recording's muxing thread and the rest, which are x264's.
//
// PICTURES is a raw BGRA file, row pitch width * 4, as
// `video_encode_bench generate` writes it. Results go to standard output as
// key=value pairs on one line; library errors (log level 4) go to standard
// error, every log line with CASTVAULT_BENCH_LOG=1.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "castvault/RecordManager.h"
#include "e2e/Mp4Counts.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFps = 30;
constexpr int kSampleRate = 44100;
constexpr int kChannels = 2;
constexpr int kRealtimePictures = 60;
constexpr double kStartTimeoutS = 10;
constexpr double kFileTimeoutS = 120;

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double Seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// User + system time of the process (RUSAGE_SELF) or of the calling thread
// (RUSAGE_THREAD); the system part alone in *system_s when given.
double CpuSeconds(int who, double* system_s = nullptr) {
  rusage usage{};
  getrusage(who, &usage);
  if (system_s) *system_s = Seconds(usage.ru_stime);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// CPU seconds of every thread of the process, by thread id, from
// /proc/self/task (clock-tick resolution).
std::map<pid_t, double> ThreadCpuSeconds() {
  std::map<pid_t, double> seconds;
  const double tick_s = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return seconds;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/stat";
    FILE* stat = std::fopen(path.c_str(), "r");
    if (!stat) continue;
    char line[1024];
    const bool read = std::fgets(line, sizeof(line), stat) != nullptr;
    std::fclose(stat);
    // Fields 14 and 15 (utime, stime) count from the ") " that ends the name.
    const char* rest = read ? std::strrchr(line, ')') : nullptr;
    unsigned long utime = 0;
    unsigned long stime = 0;
    if (rest && std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                            &stime) == 2) {
      seconds[static_cast<pid_t>(std::atol(entry->d_name))] =
          static_cast<double>(utime + stime) * tick_s;
    }
  }
  closedir(tasks);
  return seconds;
}

bool ParseSize(const char* text, int* width, int* height) {
  return std::sscanf(text, "%dx%d", width, height) == 2 && *width > 0 && *height > 0 &&
         *width % 2 == 0 && *height % 2 == 0;
}

// The paths here are ASCII: a byte-wise widening is exact.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Up to `max_pictures` whole pictures of `path` (0: all of them).
std::vector<uint8_t> LoadPictures(const char* path, size_t picture_bytes, int max_pictures) {
  std::vector<uint8_t> pictures;
  FILE* in = std::fopen(path, "rb");
  if (!in) return pictures;
  std::fseek(in, 0, SEEK_END);
  const long file_bytes = std::ftell(in);
  std::fseek(in, 0, SEEK_SET);
  size_t count = file_bytes > 0 ? static_cast<size_t>(file_bytes) / picture_bytes : 0;
  if (max_pictures > 0) count = std::min(count, static_cast<size_t>(max_pictures));
  pictures.resize(count * picture_bytes);
  if (std::fread(pictures.data(), 1, pictures.size(), in) != pictures.size()) pictures.clear();
  std::fclose(in);
  return pictures;
}

std::string EncodeConfig(int width, int height, int bitrate_bps, bool capture_audio) {
  char text[512];
  std::snprintf(text, sizeof(text),
                R"({"width":%d,"height":%d,"fps":%d,"vbr":%d,"gopsize":%d,"spr":%d,)"
                R"("channels":%d,"abr":128000,"capture_audio":%s,"encmode":0,)"
                R"("VideoCacheMs":60000})",
                width, height, kFps, bitrate_bps, 2 * kFps, kSampleRate, kChannels,
                capture_audio ? "true" : "false");
  return text;
}

// A host: one RecordManager with its callbacks, and the moment each file was
// reported done.
class Host {
 public:
  Host() : manager_(CreateRecordManager()) {
    const bool verbose = std::getenv("CASTVAULT_BENCH_LOG") != nullptr;
    manager_->m_logCallback = [verbose](int level, std::string text) {
      if (verbose || level >= 4) std::fprintf(stderr, "[castvault %d] %s\n", level, text.c_str());
    };
    manager_->m_errorCallback = [this](const std::wstring& path, int code) {
      std::lock_guard<std::mutex> lock(mutex_);
      error_code_ = code;
      finished_.notify_all();
    };
    manager_->m_fileDoneCallback = [this](const std::wstring& path) {
      std::lock_guard<std::mutex> lock(mutex_);
      done_thread_ = gettid();
      done_paths_.push_back(path);
      done_at_.push_back(Clock::now());
      finished_.notify_all();
    };
  }
  ~Host() {
    manager_->StopEncodeCache();
    delete manager_;
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  RecordManager& manager() { return *manager_; }
  // The thread of the last file-done callback: the muxing thread.
  pid_t done_thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_thread_;
  }

  // StartEncodeCache, then waits until both workers have reported their
  // start: from then on every picture pushed is encoded.
  bool Start(int width, int height, int bitrate_bps, bool capture_audio) {
    manager_->StartEncodeCache(
        nullptr, nullptr, EncodeConfig(width, height, bitrate_bps, capture_audio), [](bool) {});
    const Clock::time_point start = Clock::now();
    while (!manager_->IsSyncStreamStart()) {
      if (SecondsBetween(start, Clock::now()) > kStartTimeoutS) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The moment the file at `path` was reported done; false on a write error
  // or after kFileTimeoutS.
  bool WaitFileDone(const std::wstring& path, Clock::time_point* done_at) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool finished =
        finished_.wait_for(lock, std::chrono::duration<double>(kFileTimeoutS), [&] {
          return error_code_ != 0 ||
                 std::find(done_paths_.begin(), done_paths_.end(), path) != done_paths_.end();
        });
    if (!finished || error_code_ != 0) return false;
    const size_t i = static_cast<size_t>(std::find(done_paths_.begin(), done_paths_.end(), path) -
                                         done_paths_.begin());
    *done_at = done_at_[i];
    return true;
  }

 private:
  RecordManager* const manager_;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::vector<std::wstring> done_paths_;    // guarded by mutex_
  std::vector<Clock::time_point> done_at_;  // guarded by mutex_
  int error_code_ = 0;                      // guarded by mutex_
  pid_t done_thread_ = 0;                   // guarded by mutex_
};

int Record(int width, int height, int bitrate_bps, const char* pictures_path,
           const std::string& out_path) {
  const size_t picture_bytes = static_cast<size_t>(width) * height * 4;
  std::vector<uint8_t> pictures = LoadPictures(pictures_path, picture_bytes, 0);
  const int count = static_cast<int>(pictures.size() / picture_bytes);
  if (count == 0) {
    std::fprintf(stderr, "no pictures in %s\n", pictures_path);
    return 1;
  }
  std::remove(out_path.c_str());

  Host host;
  RecordManager& manager = host.manager();
  if (!host.Start(width, height, bitrate_bps, /*capture_audio=*/false)) {
    std::fprintf(stderr, "the stream did not start\n");
    return 1;
  }
  const std::wstring path = Widen(out_path);
  if (manager.StartRecord(path) != 0) {
    std::fprintf(stderr, "StartRecord refused %s\n", out_path.c_str());
    return 1;
  }

  RawBuffer picture{};
  picture.type = RAW_BUFFER_BGRA;
  int packets = 0;
  const Clock::time_point start = Clock::now();
  double sys_start = 0;
  const double cpu_start = CpuSeconds(RUSAGE_SELF, &sys_start);
  for (int i = 0; i < count; ++i) {
    picture.plane[0] = pictures.data() + static_cast<size_t>(i) * picture_bytes;
    const int result = manager.PushFrameToEncoder(picture, width, height);
    if (result < 0) {
      std::fprintf(stderr, "PushFrameToEncoder failed at picture %d: %d\n", i, result);
      return 1;
    }
    if (result > 0) ++packets;
  }
  const Clock::time_point pushed = Clock::now();
  const int length_ms = manager.StopRecord();
  Clock::time_point done{};
  if (!host.WaitFileDone(path, &done)) {
    std::fprintf(stderr, "%s was not finished\n", out_path.c_str());
    return 1;
  }
  double sys_end = 0;
  const double cpu_s = CpuSeconds(RUSAGE_SELF, &sys_end) - cpu_start;
  const double seconds = SecondsBetween(start, done);

  const castvault_bench::Mp4Counts file = castvault_bench::CountSamples(out_path);
  if (!file.readable || file.video_samples == 0) {
    std::fprintf(stderr, "%s cannot be read back\n", out_path.c_str());
    return 1;
  }
  // fps counts what the file holds: pictures still inside x264's frame
  // threads when the recording stops never reach it.
  std::printf(
      "size=%dx%d pictures=%d packets=%d file_video=%d file_audio=%d seconds=%.3f "
      "push_s=%.3f finish_s=%.3f fps=%.2f pictures_per_s=%.2f cpu_ms=%.3f sys_ms=%.3f "
      "length_ms=%d file_bytes=%lld\n",
      width, height, count, packets, file.video_samples, file.audio_samples, seconds,
      SecondsBetween(start, pushed), SecondsBetween(pushed, done), file.video_samples / seconds,
      count / seconds, 1000.0 * cpu_s / count, 1000.0 * (sys_end - sys_start) / count, length_ms,
      static_cast<long long>(file.file_bytes));
  return 0;
}

// 440 Hz stereo s16 delivered no faster than real time since the first call,
// as a capture device would. Called on the AAC encoder thread only.
class ToneSource {
 public:
  ToneSource() : period_(static_cast<size_t>(kSampleRate) * kChannels) {
    for (int n = 0; n < kSampleRate; ++n) {
      const double value = 0.3 * 32767 * std::sin(2 * M_PI * 440.0 * n / kSampleRate);
      for (int c = 0; c < kChannels; ++c) {
        period_[static_cast<size_t>(n) * kChannels + c] = static_cast<int16_t>(std::lround(value));
      }
    }
  }

  int Read(void* buffer, int bytes) {
    thread_ = gettid();
    const Clock::time_point now = Clock::now();
    if (frames_given_ == 0) start_ = now;
    const int frames = bytes / static_cast<int>(kChannels * sizeof(int16_t));
    const double due = SecondsBetween(start_, now) * kSampleRate + frames;
    if (frames <= 0 || static_cast<double>(frames_given_ + frames) > due) return 0;
    auto* out = static_cast<int16_t*>(buffer);
    for (int i = 0; i < frames; ++i) {
      const size_t n = static_cast<size_t>((frames_given_ + i) % kSampleRate);
      for (int c = 0; c < kChannels; ++c) out[i * kChannels + c] = period_[n * kChannels + c];
    }
    frames_given_ += frames;
    return frames * kChannels * static_cast<int>(sizeof(int16_t));
  }

  // The thread that reads: the AAC encoder thread.
  pid_t thread() const { return thread_; }

 private:
  std::vector<int16_t> period_;  // one second: 440 whole cycles
  int64_t frames_given_ = 0;
  Clock::time_point start_{};
  std::atomic<pid_t> thread_{0};
};

int Realtime(int width, int height, int bitrate_bps, const char* pictures_path, int seconds,
             const std::string& out_path) {
  const size_t picture_bytes = static_cast<size_t>(width) * height * 4;
  std::vector<uint8_t> pictures = LoadPictures(pictures_path, picture_bytes, kRealtimePictures);
  const int count = static_cast<int>(pictures.size() / picture_bytes);
  if (count == 0 || seconds <= 0) {
    std::fprintf(stderr, "no pictures in %s\n", pictures_path);
    return 1;
  }
  std::remove(out_path.c_str());

  // The AAC thread reads the tone until the host's teardown: it outlives it.
  ToneSource tone;
  Host host;
  RecordManager& manager = host.manager();
  if (!host.Start(width, height, bitrate_bps, /*capture_audio=*/true)) {
    std::fprintf(stderr, "the stream did not start\n");
    return 1;
  }
  manager.setGetAudioDataCallback(
      [&tone](void* buffer, int bytes) { return tone.Read(buffer, bytes); });
  const std::wstring path = Widen(out_path);
  if (manager.StartRecord(path) != 0) {
    std::fprintf(stderr, "StartRecord refused %s\n", out_path.c_str());
    return 1;
  }

  const int warmup = kFps;
  const int measured = seconds * kFps;
  const std::chrono::nanoseconds interval(1000000000 / kFps);
  std::vector<double> push_ms;
  push_ms.reserve(static_cast<size_t>(measured));
  int late = 0;
  Clock::time_point window_start{};
  double cpu_start = 0;
  double sys_start = 0;
  double thread_cpu_start = 0;
  std::map<pid_t, double> threads_start;
  RawBuffer picture{};
  picture.type = RAW_BUFFER_BGRA;
  const Clock::time_point origin = Clock::now();
  for (int i = 0; i < warmup + measured; ++i) {
    const Clock::time_point slot = origin + i * interval;
    std::this_thread::sleep_until(slot);
    if (i == warmup) {
      window_start = Clock::now();
      cpu_start = CpuSeconds(RUSAGE_SELF, &sys_start);
      thread_cpu_start = CpuSeconds(RUSAGE_THREAD);
      threads_start = ThreadCpuSeconds();
    }
    picture.plane[0] = pictures.data() + static_cast<size_t>(i % count) * picture_bytes;
    const Clock::time_point before = Clock::now();
    const int result = manager.PushFrameToEncoder(picture, width, height);
    const Clock::time_point after = Clock::now();
    if (result < 0) {
      std::fprintf(stderr, "PushFrameToEncoder failed at picture %d: %d\n", i, result);
      return 1;
    }
    if (i >= warmup) {
      push_ms.push_back(1000.0 * SecondsBetween(before, after));
      if (after > slot + interval) ++late;
    }
  }
  // The window ends where the next picture would be due.
  const Clock::time_point window_end = origin + (warmup + measured) * interval;
  std::this_thread::sleep_until(window_end);
  double sys_end = 0;
  const double cpu_s = CpuSeconds(RUSAGE_SELF, &sys_end) - cpu_start;
  const double thread_cpu_s = CpuSeconds(RUSAGE_THREAD) - thread_cpu_start;
  const std::map<pid_t, double> threads_end = ThreadCpuSeconds();
  const double wall_s = SecondsBetween(window_start, Clock::now());

  manager.StopRecord();
  Clock::time_point done{};
  if (!host.WaitFileDone(path, &done)) {
    std::fprintf(stderr, "%s was not finished\n", out_path.c_str());
    return 1;
  }
  const castvault_bench::Mp4Counts file = castvault_bench::CountSamples(out_path);

  // The AAC thread is the one that read the tone, the muxing thread the one
  // that reported the file; the picture thread is this one. The rest are
  // x264's.
  auto thread_share = [&](pid_t tid) {
    const auto end = threads_end.find(tid);
    if (tid == 0 || end == threads_end.end()) return 0.0;
    const auto begin = threads_start.find(tid);
    return 100.0 * (end->second - (begin == threads_start.end() ? 0.0 : begin->second)) / wall_s;
  };
  const double aac_share = thread_share(tone.thread());
  const double mux_share = thread_share(host.done_thread());
  const double other_share = 100.0 * (cpu_s - thread_cpu_s) / wall_s;

  std::sort(push_ms.begin(), push_ms.end());
  const double median = push_ms[push_ms.size() / 2];
  const double p99 = push_ms[std::min(push_ms.size() - 1, push_ms.size() * 99 / 100)];
  std::printf(
      "size=%dx%d seconds=%.3f cpu_s=%.3f cpu_share=%.1f sys_share=%.1f picture_thread_share=%.1f "
      "other_threads_share=%.1f aac_thread_share=%.1f mux_thread_share=%.1f "
      "encoder_threads_share=%.1f threads=%zu push_ms_median=%.2f push_ms_p99=%.2f "
      "push_ms_max=%.2f late=%d "
      "file_video=%d file_audio=%d file_span_s=%.2f\n",
      width, height, wall_s, cpu_s, 100.0 * cpu_s / wall_s, 100.0 * (sys_end - sys_start) / wall_s,
      100.0 * thread_cpu_s / wall_s, other_share, aac_share, mux_share,
      other_share - aac_share - mux_share, threads_end.size(), median, p99, push_ms.back(), late,
      file.video_samples, file.audio_samples, file.video_last_s - file.video_first_s);
  return 0;
}

void Usage() {
  std::fprintf(stderr,
               "usage: e2e_bench record WxH BITRATE_BPS PICTURES OUT.mp4\n"
               "       e2e_bench realtime WxH BITRATE_BPS PICTURES SECONDS OUT.mp4\n");
}

}  // namespace

int main(int argc, char** argv) {
  int width = 0;
  int height = 0;
  if (argc < 3 || !ParseSize(argv[2], &width, &height)) {
    Usage();
    return 2;
  }
  const std::string command = argv[1];
  if (command == "record" && argc == 6) {
    return Record(width, height, std::atoi(argv[3]), argv[4], argv[5]);
  }
  if (command == "realtime" && argc == 7) {
    return Realtime(width, height, std::atoi(argv[3]), argv[4], std::atoi(argv[5]), argv[6]);
  }
  Usage();
  return 2;
}
