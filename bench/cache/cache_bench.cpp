// Replay cache: the memory it takes for 60 s of a 6 Mbit/s H.264 plus
// 128 kbit/s AAC stream, and how long a playback clip of the last 30 s takes
// from RecordManager::StartPlayback to the file-done callback.
//
//   cache_bench WIDTHxHEIGHT PICTURES OUT.mp4
//
// PICTURES is a raw BGRA file (row pitch width * 4) as
// `video_encode_bench generate` writes it.
//
// The stream is real: the manager's own x264 encoder (1 key frame every 2 s,
// 6 Mbit/s) encodes 6 s of pictures once, and libavcodec's AAC encoder makes
// 10 s of AAC-LC at 128 kbit/s (44.1 kHz stereo, a tone over noise). Those
// packets are then replayed with rewritten timestamps, as fresh packets,
// through the public RecordManager::VideoRecord / AudioRecord, as the encode
// workers hand them over: first 60 s and 90 s of stream time as fast as
// possible (memory), then at real-time pace while the clip is written. The
// clip is therefore decodable, and ffprobe can check it.
//
// Memory is the growth of the bytes malloc has handed out (mallinfo2: arena
// chunks in use plus mmapped blocks) and of the resident set, against the
// payload bytes the cache holds. The held packets follow from the cache's
// trimming rule (entries more than VideoCacheMs behind the newest video
// packet go, from the oldest on); nothing else holds them.
//
// The manager's live audio worker would add its own packets between the
// replayed ones: its audio callback holds it (it waits inside the callback)
// from before the replay until the end. What it cached before goes with the
// replay's first packets, whose clock starts again.
#include <malloc.h>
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
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "media/MakeFramePacket.h"
#include "castvault/RecordManager.h"
#include "mp4/FfmpegPtr.h"
#include "e2e/Mp4Counts.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFps = 30;
constexpr int kVideoBitrateBps = 6000000;
constexpr int kAudioBitrateBps = 128000;
constexpr int kSampleRate = 44100;
constexpr int kChannels = 2;
constexpr int kAacFrameSamples = 1024;
constexpr int64_t kCacheMs = 60000;
// 3 groups of pictures of 2 s: each replay of the clip starts on its IDR.
constexpr int kCaptureFrames = 6 * kFps;
constexpr int kAacFrames = 10 * kSampleRate / kAacFrameSamples;
constexpr int64_t kFillMs = kCacheMs;
constexpr int64_t kSteadyMs = kCacheMs + 30000;
constexpr int kClipStartOffsetMs = -30000;
// The stream time the schedule covers: the fill, then the live part during
// the clip (the clip needs half a second of it; the drain takes seconds).
constexpr int64_t kScheduleMs = kSteadyMs + 120000;
constexpr double kTimeoutS = 90;
// The live run: the cache holds a little more than the 30 s clip once the
// fill has passed; pictures are loaded once and pushed in a loop.
constexpr int64_t kLiveCacheMs = 35000;
constexpr int kLiveFillMs = 32000;
constexpr int kLivePictures = 30;
constexpr int kLiveRounds = 30;
constexpr int kWindowMs = 500;
constexpr int kHighlights = 4;

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// User and system time of the whole process.
double ProcessCpuSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool ParseSize(const char* text, int* width, int* height) {
  return std::sscanf(text, "%dx%d", width, height) == 2 && *width > 0 && *height > 0 &&
         *width % 2 == 0 && *height % 2 == 0;
}

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

struct EncodedFrame {
  std::vector<uint8_t> bytes;
  bool key = false;
};

// Bytes handed out by malloc: arena chunks in use and mmapped blocks.
int64_t MallocBytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks) + static_cast<int64_t>(info.hblkhd);
}

int64_t ResidentBytes() {
  long total_pages = 0;
  long resident_pages = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  if (std::fscanf(statm, "%ld %ld", &total_pages, &resident_pages) != 2) resident_pages = 0;
  std::fclose(statm);
  return static_cast<int64_t>(resident_pages) * sysconf(_SC_PAGESIZE);
}

// Raw AAC-LC frames (no ADTS) of a 440 Hz tone over white noise, which keeps
// the encoder near its bitrate.
std::vector<EncodedFrame> EncodeAac(int frame_count) {
  std::vector<EncodedFrame> frames;
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) return frames;
  castvault::CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) return frames;
  context->sample_rate = kSampleRate;
  context->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&context->ch_layout, kChannels);
  context->bit_rate = kAudioBitrateBps;
  context->time_base = AVRational{1, kSampleRate};
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return frames;
  std::unique_ptr<AVFrame, castvault::FrameDeleter> frame(av_frame_alloc());
  castvault::PacketPtr packet = castvault::MakePacket();
  if (!frame || !packet) return frames;
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->nb_samples = context->frame_size;
  frame->sample_rate = kSampleRate;
  av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
  if (av_frame_get_buffer(frame.get(), 0) < 0) return frames;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
  int64_t sample = 0;
  for (int guard = 0; static_cast<int>(frames.size()) < frame_count && guard < frame_count + 16;
       ++guard) {
    if (av_frame_make_writable(frame.get()) < 0) break;
    for (int c = 0; c < kChannels; ++c) {
      auto* data = reinterpret_cast<float*>(frame->data[c]);
      for (int n = 0; n < frame->nb_samples; ++n) {
        data[n] = 0.3f * static_cast<float>(std::sin(
                             2 * M_PI * 440.0 * static_cast<double>(sample + n) / kSampleRate)) +
                  noise(random);
      }
    }
    frame->pts = sample;
    sample += frame->nb_samples;
    if (avcodec_send_frame(context.get(), frame.get()) < 0) break;
    while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
      if (static_cast<int>(frames.size()) < frame_count) {
        frames.push_back(
            EncodedFrame{std::vector<uint8_t>(packet->data, packet->data + packet->size), true});
      }
      av_packet_unref(packet.get());
    }
  }
  return frames;
}

// A RecordManager whose encoded video can be kept instead of distributed:
// while `capturing` is set, the packets of PushFrameToEncoder land in
// `frames`. Both run on the picture thread.
class CapturingManager : public RecordManager {
 public:
  void VideoRecord(int keyframe, std::shared_ptr<FramePacket> packet, unsigned char* picture,
                   int width, int height) override {
    if (!capturing) {
      RecordManager::VideoRecord(keyframe, std::move(packet), picture, width, height);
      return;
    }
    if (!packet) return;
    frames.push_back(EncodedFrame{std::vector<uint8_t>(packet->data, packet->data + packet->size),
                                  keyframe == 1});
  }

  bool capturing = true;
  std::vector<EncodedFrame> frames;
};

// One packet of the replayed stream, in stream order.
struct Feed {
  int64_t pts_ms;
  int32_t source;  // index into the captured video or the AAC frames
  bool video;
};

std::vector<Feed> BuildSchedule(int64_t until_ms, int video_sources, int audio_sources) {
  std::vector<Feed> schedule;
  int64_t v = 0;
  int64_t a = 0;
  for (;;) {
    // Timestamps start at 1 ms: the cache logs every video packet at 0.
    const int64_t video_pts = 1 + static_cast<int64_t>(std::llround(v * 1000.0 / kFps));
    const int64_t audio_pts = 1 + a * kAacFrameSamples * 1000 / kSampleRate;
    if (std::min(video_pts, audio_pts) > until_ms) break;
    if (video_pts <= audio_pts) {
      schedule.push_back(Feed{video_pts, static_cast<int32_t>(v % video_sources), true});
      ++v;
    } else {
      schedule.push_back(Feed{audio_pts, static_cast<int32_t>(a % audio_sources), false});
      ++a;
    }
  }
  return schedule;
}

// Replays the schedule into the manager, and follows which packets the cache
// still holds by its trimming rule.
class Replayer {
 public:
  Replayer(CapturingManager& manager, const std::vector<EncodedFrame>& video,
           const std::vector<EncodedFrame>& audio, std::vector<Feed> schedule)
      : manager_(manager), video_(video), audio_(audio), schedule_(std::move(schedule)) {}

  size_t next() const { return next_; }
  size_t size() const { return schedule_.size(); }
  const Feed& at(size_t i) const { return schedule_[i]; }
  int64_t held_bytes() const { return held_bytes_; }
  size_t held_entries() const { return next_ - oldest_; }

  // Feeds the next packet of the schedule; false when it is used up or a
  // packet cannot be allocated.
  bool FeedOne() {
    if (next_ >= schedule_.size()) return false;
    const Feed& feed = schedule_[next_];
    const EncodedFrame& source = feed.video ? video_[static_cast<size_t>(feed.source)]
                                            : audio_[static_cast<size_t>(feed.source)];
    std::shared_ptr<FramePacket> packet = MakeFramePacket(static_cast<int>(source.bytes.size()));
    if (!packet) return false;
    std::memcpy(packet->data, source.bytes.data(), source.bytes.size());
    packet->size = static_cast<int32_t>(source.bytes.size());
    packet->pts = feed.pts_ms;
    packet->dts = feed.pts_ms;
    packet->keyframe = feed.video && source.key;
    if (feed.video) {
      manager_.VideoRecord(source.key ? 1 : 0, std::move(packet), nullptr, 0, 0);
    } else {
      manager_.AudioRecord(std::move(packet));
    }
    held_bytes_ += static_cast<int64_t>(source.bytes.size());
    ++next_;
    // The cache's trim, which runs on every video packet: while 6 entries
    // or more are held, the oldest goes when it is more than kCacheMs behind.
    if (feed.video) {
      while (next_ - oldest_ >= 6 && schedule_[oldest_].pts_ms < feed.pts_ms - kCacheMs) {
        held_bytes_ -= static_cast<int64_t>(SourceOf(schedule_[oldest_]).bytes.size());
        ++oldest_;
      }
    }
    return true;
  }

 private:
  const EncodedFrame& SourceOf(const Feed& feed) const {
    return feed.video ? video_[static_cast<size_t>(feed.source)]
                      : audio_[static_cast<size_t>(feed.source)];
  }

  CapturingManager& manager_;
  const std::vector<EncodedFrame>& video_;
  const std::vector<EncodedFrame>& audio_;
  const std::vector<Feed> schedule_;
  size_t next_ = 0;
  size_t oldest_ = 0;  // oldest entry still cached
  int64_t held_bytes_ = 0;
};

struct MemoryPoint {
  int64_t payload_bytes = 0;
  int64_t malloc_growth = 0;
  int64_t rss_growth = 0;
  size_t entries = 0;
};

void PrintMemory(const char* name, const MemoryPoint& point) {
  const double payload = static_cast<double>(point.payload_bytes);
  std::printf(
      "%s_payload_mb=%.2f %s_malloc_growth_mb=%.2f %s_malloc_overhead_pct=%.2f "
      "%s_rss_growth_mb=%.2f %s_rss_overhead_pct=%.2f %s_entries=%zu %s_bytes_per_entry=%.0f ",
      name, payload / 1e6, name, static_cast<double>(point.malloc_growth) / 1e6, name,
      100.0 * (static_cast<double>(point.malloc_growth) - payload) / payload, name,
      static_cast<double>(point.rss_growth) / 1e6, name,
      100.0 * (static_cast<double>(point.rss_growth) - payload) / payload, name, point.entries,
      name,
      (static_cast<double>(point.malloc_growth) - payload) / static_cast<double>(point.entries));
}

// Starts the manager's encode cache with the bench's stream and waits until
// the stream runs; false (with a line) when it does not start within 10 s.
bool StartStream(RecordManager* manager, int width, int height, int64_t cache_ms) {
  char config[512];
  std::snprintf(config, sizeof(config),
                R"({"width":%d,"height":%d,"fps":%d,"vbr":%d,"gopsize":%d,"spr":%d,)"
                R"("channels":%d,"abr":%d,"capture_audio":true,"encmode":0,)"
                R"("VideoCacheMs":%lld})",
                width, height, kFps, kVideoBitrateBps, 2 * kFps, kSampleRate, kChannels,
                kAudioBitrateBps, static_cast<long long>(cache_ms));
  manager->StartEncodeCache(nullptr, nullptr, config, [](bool) {});
  const Clock::time_point start_wait = Clock::now();
  while (!manager->IsSyncStreamStart()) {
    if (SecondsBetween(start_wait, Clock::now()) > 10) {
      std::fprintf(stderr, "the stream did not start\n");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int Run(int width, int height, const char* pictures_path, const std::string& out_path) {
  av_log_set_level(AV_LOG_ERROR);
  std::remove(out_path.c_str());
  const std::vector<EncodedFrame> audio = EncodeAac(kAacFrames);
  if (static_cast<int>(audio.size()) != kAacFrames) {
    std::fprintf(stderr, "libavcodec's AAC encoder gave %zu of %d frames\n", audio.size(),
                 kAacFrames);
    return 1;
  }

  // The file-done callback, with its moment.
  std::mutex mutex;
  std::condition_variable finished;
  bool file_done = false;
  int error_code = 0;
  Clock::time_point done_at{};

  // The live audio: silence until the gate closes, then nothing more until
  // it opens again.
  struct AudioGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
  } gate;
  auto manager = std::make_unique<CapturingManager>();
  manager->setGetAudioDataCallback([&gate](void* buffer, int bytes) {
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.changed.wait(lock, [&gate] { return !gate.closed; });
    std::memset(buffer, 0, static_cast<size_t>(bytes));
    return bytes;
  });
  const bool verbose = std::getenv("CASTVAULT_BENCH_LOG") != nullptr;
  manager->m_logCallback = [verbose](int level, std::string text) {
    if (verbose || level >= 4) std::fprintf(stderr, "[castvault %d] %s\n", level, text.c_str());
  };
  manager->m_errorCallback = [&](const std::wstring&, int code) {
    std::lock_guard<std::mutex> lock(mutex);
    error_code = code;
    finished.notify_all();
  };
  manager->m_fileDoneCallback = [&](const std::wstring&) {
    std::lock_guard<std::mutex> lock(mutex);
    file_done = true;
    done_at = Clock::now();
    finished.notify_all();
  };

  if (!StartStream(manager.get(), width, height, kCacheMs)) return 1;

  // The video of the replay: this manager's own encoder, so that the clip's
  // decoder configuration matches its packets.
  {
    const size_t picture_bytes = static_cast<size_t>(width) * height * 4;
    FILE* in = std::fopen(pictures_path, "rb");
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", pictures_path);
      return 1;
    }
    std::vector<uint8_t> bgra(picture_bytes);
    RawBuffer picture{};
    picture.type = RAW_BUFFER_BGRA;
    picture.plane[0] = bgra.data();
    for (int i = 0; static_cast<int>(manager->frames.size()) < kCaptureFrames; ++i) {
      if (i > 4 * kCaptureFrames) break;
      if (std::fread(bgra.data(), 1, picture_bytes, in) != picture_bytes) {
        std::rewind(in);
        if (std::fread(bgra.data(), 1, picture_bytes, in) != picture_bytes) break;
      }
      if (manager->PushFrameToEncoder(picture, width, height) < 0) break;
    }
    std::fclose(in);
  }
  if (static_cast<int>(manager->frames.size()) < kCaptureFrames || !manager->frames[0].key) {
    std::fprintf(stderr, "the encoder gave %zu of %d frames\n", manager->frames.size(),
                 kCaptureFrames);
    return 1;
  }
  manager->frames.resize(kCaptureFrames);
  int64_t video_bytes = 0;
  for (const EncodedFrame& frame : manager->frames)
    video_bytes += static_cast<int64_t>(frame.bytes.size());
  int64_t audio_bytes = 0;
  for (const EncodedFrame& frame : audio) audio_bytes += static_cast<int64_t>(frame.bytes.size());

  // Quiet the live audio worker: its packet in flight lands before the replay.
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.closed = true;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  manager->capturing = false;
  auto open_gate = [&gate] {
    {
      std::lock_guard<std::mutex> lock(gate.mutex);
      gate.closed = false;
    }
    gate.changed.notify_all();
  };
  // Opens it on every way out, before the manager is torn down.
  struct Opener {
    std::function<void()> open;
    ~Opener() { open(); }
  } opener{open_gate};

  Replayer replay(*manager, manager->frames, audio,
                  BuildSchedule(kScheduleMs, kCaptureFrames, kAacFrames));
  malloc_trim(0);
  const int64_t malloc_base = MallocBytes();
  const int64_t rss_base = ResidentBytes();
  auto measure = [&] {
    MemoryPoint point;
    point.payload_bytes = replay.held_bytes();
    point.malloc_growth = MallocBytes() - malloc_base;
    point.rss_growth = ResidentBytes() - rss_base;
    point.entries = replay.held_entries();
    return point;
  };
  auto feed_until = [&](int64_t until_ms) {
    while (replay.next() < replay.size() && replay.at(replay.next()).pts_ms <= until_ms) {
      if (!replay.FeedOne()) return false;
    }
    return true;
  };

  const Clock::time_point fill_start = Clock::now();
  if (!feed_until(kFillMs)) return 1;
  const double fill_s = SecondsBetween(fill_start, Clock::now());
  const MemoryPoint full = measure();
  if (!feed_until(kSteadyMs)) return 1;
  const MemoryPoint steady = measure();

  // The clip of the last 30 s, while the stream goes on live.
  const std::wstring path = Widen(out_path);
  const int64_t live_origin_pts = replay.at(replay.next()).pts_ms;
  const double cpu_before_clip = ProcessCpuSeconds();
  const Clock::time_point clip_start = Clock::now();
  manager->StartPlayback(path, kClipStartOffsetMs, 0);
  const Clock::time_point clip_called = Clock::now();
  std::atomic<bool> live{true};
  std::thread feeder([&] {
    while (live && replay.next() < replay.size()) {
      const int64_t due_ms = replay.at(replay.next()).pts_ms - live_origin_pts;
      std::this_thread::sleep_until(clip_start + std::chrono::milliseconds(due_ms));
      if (!replay.FeedOne()) return;
    }
  });
  bool ok = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    ok = finished.wait_for(lock, std::chrono::duration<double>(kTimeoutS), [&] {
      return file_done || error_code != 0;
    }) && file_done;
  }
  const double clip_cpu_s = ProcessCpuSeconds() - cpu_before_clip;
  live = false;
  feeder.join();
  if (!ok) {
    std::fprintf(stderr, "the clip was not finished (error %d)\n", error_code);
    return 1;
  }

  const castvault_bench::Mp4Counts clip = castvault_bench::CountSamples(out_path);
  const double seconds_of_video = kCaptureFrames / static_cast<double>(kFps);
  const double seconds_of_audio = kAacFrames * kAacFrameSamples / static_cast<double>(kSampleRate);
  std::printf("video_kbps=%.0f audio_kbps=%.0f audio_frame_bytes=%.0f fill_s=%.3f ",
              static_cast<double>(video_bytes) * 8 / seconds_of_video / 1000,
              static_cast<double>(audio_bytes) * 8 / seconds_of_audio / 1000,
              static_cast<double>(audio_bytes) / kAacFrames, fill_s);
  PrintMemory("full60", full);
  PrintMemory("steady", steady);
  std::printf(
      "clip_latency_s=%.3f clip_call_ms=%.1f clip_cpu_ms=%.1f "
      "clip_video=%d clip_audio=%d clip_span_s=%.2f clip_bytes=%lld\n",
      SecondsBetween(clip_start, done_at), 1000.0 * SecondsBetween(clip_start, clip_called),
      1000.0 * clip_cpu_s,
      clip.video_samples, clip.audio_samples, clip.video_last_s - clip.video_first_s,
      static_cast<long long>(clip.file_bytes));

  open_gate();
  manager->StopEncodeCache();
  return clip.readable && clip.video_samples > 0 ? 0 : 1;
}

// --- live: clips while the host pushes pictures -----------------------------

// 440 Hz stereo s16 at 44.1 kHz, no faster than real time since the first
// call, as a capture device gives it. Called on the AAC thread only.
class ToneSource {
 public:
  int Read(void* buffer, int bytes) {
    const Clock::time_point now = Clock::now();
    if (frames_given_ == 0) start_ = now;
    const int frames = bytes / static_cast<int>(kChannels * sizeof(int16_t));
    const double due = SecondsBetween(start_, now) * kSampleRate + frames;
    if (frames <= 0 || static_cast<double>(frames_given_ + frames) > due) return 0;
    auto* out = static_cast<int16_t*>(buffer);
    for (int i = 0; i < frames; ++i) {
      const double phase = 2 * M_PI * 440.0 * static_cast<double>(frames_given_ + i) / kSampleRate;
      const auto value = static_cast<int16_t>(std::lround(0.3 * 32767 * std::sin(phase)));
      for (int c = 0; c < kChannels; ++c) out[i * kChannels + c] = value;
    }
    frames_given_ += frames;
    return frames * kChannels * static_cast<int>(sizeof(int16_t));
  }

 private:
  int64_t frames_given_ = 0;
  Clock::time_point start_{};
};

double Percentile(std::vector<double> values, int percent) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * static_cast<size_t>(percent) / 100)];
}

// The host's side of the live run: the callbacks, and which clip is being
// written. Callbacks come on the clips' muxing threads.
struct LiveHost {
  std::mutex mutex;
  std::condition_variable changed;
  std::wstring pending;  // the clip being waited for (empty: none)
  bool pending_done = false;
  int pending_error = 0;
  Clock::time_point done_at{};
  std::atomic<bool> clip_running{false};

  void Expect(const std::wstring& path) {
    std::lock_guard<std::mutex> lock(mutex);
    pending = path;
    pending_done = false;
    pending_error = 0;
  }
  void Done(const std::wstring& path) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    if (path != pending) return;
    pending_done = true;
    done_at = now;
    clip_running = false;
    changed.notify_all();
  }
  void Error(const std::wstring& path, int code) {
    std::lock_guard<std::mutex> lock(mutex);
    if (path != pending) return;
    pending_error = code;
    clip_running = false;
    changed.notify_all();
  }
  // The moment the pending clip was reported done; false on an error or
  // after kTimeoutS.
  bool Wait(Clock::time_point* at) {
    std::unique_lock<std::mutex> lock(mutex);
    const bool answered = changed.wait_for(lock, std::chrono::duration<double>(kTimeoutS),
                                           [&] { return pending_done || pending_error != 0; });
    if (!answered || !pending_done) return false;
    *at = done_at;
    return true;
  }
};

// Clips at disk speed while the host pushes WIDTHxHEIGHT pictures at 30 fps
// through PushFrameToEncoder (the manager's x264, 6 Mbit/s, and a tone
// through the audio callback), once the cache holds more than 30 s:
//  - ROUNDS pairs of 0.5 s windows, in the order clip, none, none, clip, ...:
//    a clip window begins with a playback clip of the last 30 s (the
//    window lasts until it is done, at least 0.5 s); each clip's time from
//    StartPlayback to its file-done callback is taken, and every picture
//    whose push overlaps a clip being written goes to the "clip" figures,
//    every picture of a window without a clip to the "idle" ones;
//  - 4 highlights of [-5 s, +1 s], each extended 0.5 s later to end 1 s
//    after the extension: the time from the moment the stream reaches the
//    extended end (the extension call + 1 s) to the file-done callback.
// Every clip is deleted once done, the last playback clip is kept at
// OUT_DIR/live-playback.mp4 and checked.
int Live(int width, int height, const char* pictures_path, const std::string& out_dir,
         int rounds) {
  av_log_set_level(AV_LOG_ERROR);
  const size_t picture_bytes = static_cast<size_t>(width) * height * 4;
  std::vector<uint8_t> pictures;
  {
    FILE* in = std::fopen(pictures_path, "rb");
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", pictures_path);
      return 1;
    }
    pictures.resize(kLivePictures * picture_bytes);
    const size_t got = std::fread(pictures.data(), 1, pictures.size(), in);
    std::fclose(in);
    pictures.resize(got / picture_bytes * picture_bytes);
  }
  const int count = static_cast<int>(pictures.size() / picture_bytes);
  if (count == 0) {
    std::fprintf(stderr, "no pictures in %s\n", pictures_path);
    return 1;
  }

  ToneSource tone;
  LiveHost host;
  std::unique_ptr<RecordManager> manager(CreateRecordManager());
  const bool verbose = std::getenv("CASTVAULT_BENCH_LOG") != nullptr;
  const Clock::time_point log_origin = Clock::now();
  manager->m_logCallback = [verbose, log_origin](int level, std::string text) {
    if (verbose || level >= 4) {
      std::fprintf(stderr, "[castvault %d %.3f] %s\n", level,
                   SecondsBetween(log_origin, Clock::now()), text.c_str());
    }
  };
  manager->m_errorCallback = [&host](const std::wstring& path, int code) { host.Error(path, code); };
  manager->m_fileDoneCallback = [&host](const std::wstring& path) { host.Done(path); };
  manager->setGetAudioDataCallback([&tone](void* buffer, int bytes) { return tone.Read(buffer, bytes); });
  if (!StartStream(manager.get(), width, height, kLiveCacheMs)) return 1;

  // The picture thread: 30 pictures a second until told to stop. Each push
  // is filed by whether a clip was being written during it, and by the phase.
  enum Phase : int { kFill, kClips, kIdle, kOther };
  std::atomic<int> phase{kFill};
  std::atomic<bool> pushing{true};
  std::atomic<bool> failed{false};
  std::vector<double> clip_push_ms;
  std::vector<double> idle_push_ms;
  std::atomic<int> late{0};
  std::thread picture_thread([&] {
    RawBuffer picture{};
    picture.type = RAW_BUFFER_BGRA;
    const std::chrono::nanoseconds interval(1000000000 / kFps);
    Clock::time_point slot = Clock::now();
    for (int i = 0; pushing; ++i) {
      std::this_thread::sleep_until(slot);
      picture.plane[0] = pictures.data() + static_cast<size_t>(i % count) * picture_bytes;
      const int phase_before = phase;
      const bool clip_before = host.clip_running;
      const Clock::time_point before = Clock::now();
      const int result = manager->PushFrameToEncoder(picture, width, height);
      const Clock::time_point after = Clock::now();
      const bool clip_after = host.clip_running;
      if (result < 0) {
        failed = true;
        return;
      }
      // A push that overran its slot is late; the next picture is then taken
      // at once, as a host's compositor drops the slots it missed.
      slot += interval;
      if (after > slot) {
        ++late;
        slot = after;
      }
      const double ms = 1000.0 * SecondsBetween(before, after);
      if (phase_before != phase) continue;  // a picture across two windows counts for neither
      if (phase_before == kClips && (clip_before || clip_after)) clip_push_ms.push_back(ms);
      if (phase_before == kIdle) idle_push_ms.push_back(ms);
    }
  });
  auto stop_pictures = [&] {
    pushing = false;
    picture_thread.join();
  };

  std::this_thread::sleep_for(std::chrono::milliseconds(kLiveFillMs));
  std::vector<double> playback_ms;
  int clip_index = 0;
  const std::string kept = out_dir + "/live-playback.mp4";
  std::string last_clip;
  bool ok = !failed;
  auto playback = [&] {
    const std::string file = out_dir + "/live-playback-" + std::to_string(clip_index++) + ".mp4";
    const std::wstring path = Widen(file);
    host.Expect(path);
    host.clip_running = true;
    const Clock::time_point asked = Clock::now();
    manager->StartPlayback(path, kClipStartOffsetMs, 0);
    Clock::time_point done{};
    if (!host.Wait(&done)) {
      std::fprintf(stderr, "the playback clip %s was not finished\n", file.c_str());
      return false;
    }
    playback_ms.push_back(1000.0 * SecondsBetween(asked, done));
    if (!last_clip.empty()) std::remove(last_clip.c_str());
    last_clip = file;
    return true;
  };
  for (int window = 0; ok && window < 2 * rounds; ++window) {
    // clip, none, none, clip, clip, none, ...: drift in the machine's load
    // falls on both alike.
    const bool clips = ((window + 1) / 2) % 2 == 0;
    const Clock::time_point window_end = Clock::now() + std::chrono::milliseconds(kWindowMs);
    phase = clips ? kClips : kIdle;
    if (clips) ok = playback();
    std::this_thread::sleep_until(window_end);
    phase = kOther;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the rename settles
    ok = ok && !failed;
  }

  // Extended highlights.
  std::vector<double> highlight_ms;
  for (int i = 0; ok && i < kHighlights; ++i) {
    const std::string file = out_dir + "/live-highlight-" + std::to_string(i) + ".mp4";
    const std::wstring path = Widen(file);
    host.Expect(path);
    manager->StartHighlight(path, -5000, 1000, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Clock::time_point extended = Clock::now();
    manager->StartHighlight(path, -5000, 1000, 1000);
    Clock::time_point done{};
    if (!host.Wait(&done)) {
      std::fprintf(stderr, "the highlight %s was not finished\n", file.c_str());
      ok = false;
      break;
    }
    const Clock::time_point end = extended + std::chrono::milliseconds(1000);
    highlight_ms.push_back(1000.0 * SecondsBetween(end, done));
    const castvault_bench::Mp4Counts counts = castvault_bench::CountSamples(file);
    if (!counts.readable || counts.video_last_s - counts.video_first_s < 4.5) {
      std::fprintf(stderr, "the highlight %s holds %.2f s of video\n", file.c_str(),
                   counts.video_last_s - counts.video_first_s);
      ok = false;
    }
    std::remove(file.c_str());
  }
  stop_pictures();
  manager->StopEncodeCache();
  // The clip figures, also when a check below fails (a loaded machine).
  std::fprintf(stderr, "playbacks=%zu playback_ms_median=%.0f playback_ms_max=%.0f push_clip_ms_median=%.2f "
               "push_clip_ms_p99=%.2f push_idle_ms_median=%.2f push_idle_ms_p99=%.2f\n",
               playback_ms.size(), Percentile(playback_ms, 50), Percentile(playback_ms, 100),
               Percentile(clip_push_ms, 50), Percentile(clip_push_ms, 99), Percentile(idle_push_ms, 50),
               Percentile(idle_push_ms, 99));
  if (!ok || failed || playback_ms.empty() || highlight_ms.empty()) return 1;

  std::rename(last_clip.c_str(), kept.c_str());
  const castvault_bench::Mp4Counts clip = castvault_bench::CountSamples(kept);
  const double clip_p50 = Percentile(clip_push_ms, 50);
  const double clip_p99 = Percentile(clip_push_ms, 99);
  const double idle_p50 = Percentile(idle_push_ms, 50);
  const double idle_p99 = Percentile(idle_push_ms, 99);
  std::printf(
      "live_playbacks=%zu live_playback_ms_median=%.0f live_playback_ms_max=%.0f "
      "live_highlights=%zu live_highlight_ms_median=%.0f live_highlight_ms_max=%.0f "
      "push_clip_n=%zu push_clip_ms_median=%.2f push_clip_ms_p99=%.2f "
      "push_idle_n=%zu push_idle_ms_median=%.2f push_idle_ms_p99=%.2f "
      "push_median_ratio=%.3f push_p99_ratio=%.3f late=%d "
      "live_clip_video=%d live_clip_audio=%d live_clip_span_s=%.2f live_clip_bytes=%lld\n",
      playback_ms.size(), Percentile(playback_ms, 50), Percentile(playback_ms, 100),
      highlight_ms.size(), Percentile(highlight_ms, 50), Percentile(highlight_ms, 100),
      clip_push_ms.size(), clip_p50, clip_p99, idle_push_ms.size(), idle_p50, idle_p99,
      clip_p50 / idle_p50, clip_p99 / idle_p99, late.load(), clip.video_samples,
      clip.audio_samples, clip.video_last_s - clip.video_first_s,
      static_cast<long long>(clip.file_bytes));
  return clip.readable && clip.video_last_s - clip.video_first_s > 29.0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int width = 0;
  int height = 0;
  if (argc >= 5 && std::string(argv[1]) == "live" && ParseSize(argv[2], &width, &height)) {
    const int rounds = argc >= 6 ? std::atoi(argv[5]) : kLiveRounds;
    return Live(width, height, argv[3], argv[4], rounds > 0 ? rounds : kLiveRounds);
  }
  if (argc != 4 || !ParseSize(argv[1], &width, &height)) {
    std::fprintf(stderr,
                 "usage: cache_bench WxH PICTURES OUT.mp4\n"
                 "       cache_bench live WxH PICTURES OUT_DIR [ROUNDS]\n");
    return 2;
  }
  return Run(width, height, argv[2], argv[3]);
}
