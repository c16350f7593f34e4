// What signing with a key costs, side by side with signing off in one run.
//
//   signing_bench [ROUNDS] [LIVE_SECONDS]      (defaults 3 and 8)
//
// 1. The muxing thread: one Mp4Mux writes 30 s of 1080p30 video at 6 Mbit/s
//    (900 pictures, a key frame every 2 s) and 44.1 kHz stereo AAC at
//    128 kbit/s into a plain file, on this thread as a muxing thread does,
//    one picture every 10 ms (3.3 times live, so that the signer thread
//    keeps up as it does live); its CPU time (CLOCK_THREAD_CPUTIME_ID) per
//    picture, signing off and on in turns. The pictures are 120 real 1920x1080 frames of libx264 made
//    once and replayed with new times, each padded with a filler-data NAL
//    unit to the sizes of 6 Mbit/s (key frames 110 kB, others 24 kB): the
//    writer's and the signer's work depends on the bytes, not the picture.
//    The signer thread's CPU (the process's CPU less this thread's) is
//    printed beside it.
// 2. The 30 s clip: the same packets handed to an Mp4MuxThread as a clip
//    writer hands its cached packets over (Start with the clip's expected
//    samples, every packet, Stop), until the file-done callback.
// 3. The host's PushFrameToEncoder: a RecordManager (x264, 1920x1080, 30
//    fps, 6 Mbit/s, silent audio) records while this thread pushes BGRA
//    pictures of a moving pattern every 33 ms (or as fast as the calls
//    return), LIVE_SECONDS per round; the calling thread's CPU per call,
//    median and mean, signing off and on in turns.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "castvault/RecordManager.h"
#include "mp4/MediaSource.h"
#include "mp4/Mp4Mux.h"
#include "mp4/Mp4MuxThread.h"
#include "mp4/SigningKey.h"
#include "platform/Platform.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr int kRate = 44100;
constexpr int kClipSeconds = 30;
constexpr size_t kKeyBytes = 110000;
constexpr size_t kOtherBytes = 24000;
constexpr int kPacedPictureMs = 10;

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}
double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A length-prefixed filler-data unit (type 12) taking a frame to `target`.
std::vector<uint8_t> Padded(const std::vector<uint8_t>& frame, size_t target) {
  std::vector<uint8_t> out = frame;
  if (target <= frame.size() + 6) return out;
  const size_t unit = target - frame.size() - 4;
  out.push_back(static_cast<uint8_t>(unit >> 24));
  out.push_back(static_cast<uint8_t>(unit >> 16));
  out.push_back(static_cast<uint8_t>(unit >> 8));
  out.push_back(static_cast<uint8_t>(unit));
  out.push_back(12);
  out.insert(out.end(), unit - 2, 0xFF);
  out.push_back(0x80);
  return out;
}

struct Media {
  mp4test::H264Stream video;
  std::vector<castvault::StampedPacket> packets;  // 30 s, pts order
  int pictures = 0;
  double megabits_per_s = 0;
};

Media MakeMedia() {
  Media m;
  mp4test::H264Options options;
  options.width = kWidth;
  options.height = kHeight;
  options.fps = kFps;
  options.gop = 2 * kFps;
  options.qp = 51;  // small real frames, padded to the sizes of 6 Mbit/s
  m.video = mp4test::EncodeH264(options, 4 * kFps);
  const auto audio = mp4test::EncodeAac(kRate, 2, 4 * kRate / 1024 + 1);
  std::vector<std::vector<uint8_t>> frames;
  for (const auto& f : m.video.frames) frames.push_back(Padded(f.bytes, f.key ? kKeyBytes : kOtherBytes));
  size_t a = 0;
  double bytes = 0;
  for (int v = 0; v < kClipSeconds * kFps; ++v) {
    const int64_t video_pts = int64_t{v} * 1000 / kFps;
    for (; static_cast<int64_t>(a) * 1024000 / kRate < video_pts; ++a) {
      const int64_t pts = static_cast<int64_t>(a) * 1024000 / kRate;
      m.packets.push_back(mp4test::Stamp(mp4test::MakePacket(audio[a % audio.size()], pts, pts, false), 1, 0));
    }
    const size_t i = static_cast<size_t>(v) % frames.size();
    bytes += static_cast<double>(frames[i].size());
    m.packets.push_back(mp4test::Stamp(mp4test::MakePacket(frames[i], video_pts, video_pts, m.video.frames[i].key), 0, 0));
    ++m.pictures;
  }
  m.megabits_per_s = bytes * 8 / kClipSeconds / 1e6;
  return m;
}

std::shared_ptr<castvault::Mp4RecordParams> Params(const Media& m, std::shared_ptr<const castvault::SigningKey> key) {
  auto params = mp4test::MakeParams(m.video, kWidth, kHeight, kRate, 2, nullptr);
  params->video_bitrate = 6000000;
  params->signing_key = std::move(key);
  return params;
}

struct MuxRound {
  double thread_ms_per_picture = 0;
  double others_ms_per_picture = 0;  // the rest of the process meanwhile (the signer thread)
};

MuxRound MuxOnThisThread(const Media& m, const std::string& path, std::shared_ptr<const castvault::SigningKey> key) {
  castvault::Mp4Mux mux;
  const double process0 = ProcessCpuMs();
  const double thread0 = ThreadCpuMs();
  mux.Init(Params(m, std::move(key)), path);
  // Paced at kPacedPictureMs a picture: faster than live, slow enough that
  // the signer thread keeps up as it does live (a clip, written as fast as
  // possible, is the second measure).
  auto next = std::chrono::steady_clock::now();
  for (const auto& p : m.packets) {
    if (p.media_type == 0) {
      mux.WriteVideo(p);
      next += std::chrono::milliseconds(kPacedPictureMs);
      std::this_thread::sleep_until(next);
    } else {
      mux.WriteAudio(p);
    }
  }
  mux.Close();
  const double thread = ThreadCpuMs() - thread0;
  const double process = ProcessCpuMs() - process0;
  std::filesystem::remove(path);
  return MuxRound{thread / m.pictures, (process - thread) / m.pictures};
}

double ClipToDoneMs(const Media& m, const std::string& path, std::shared_ptr<const castvault::SigningKey> key) {
  castvault::Mp4MuxThread mux;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  mux.m_onDone = [&](const std::wstring&) {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    changed.notify_all();
  };
  mux.m_onError = [&](const std::wstring&, int) {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    changed.notify_all();
  };
  mux.SetBelowNormalPriority();
  castvault::Mp4FileOptions options;
  options.expected_samples = static_cast<int64_t>(m.packets.size());
  const auto start = std::chrono::steady_clock::now();
  mux.Start(platform::Utf8ToWide(path), Params(m, std::move(key)), options);
  for (const auto& p : m.packets) mux.PushPacket(p);
  mux.Stop(platform::Utf8ToWide(path));
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [&] { return done; });
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  lock.unlock();
  mux.Exit();
  std::filesystem::remove(path);
  return ms;
}

struct LiveRound {
  double median_ms = 0;
  double mean_ms = 0;
  int pictures = 0;
};

LiveRound Live(const std::string& dir, const std::string& key_file, int seconds) {
  RecordManager manager;
  std::string config = R"({"width":1920,"height":1080,"fps":30,"vbr":6000000,"gopsize":60,"spr":44100,)"
                       R"("channels":2,"abr":128000,"capture_audio":false,"encmode":0,"VideoCacheMs":60000)";
  if (!key_file.empty()) config += R"(,"signing_key_file":")" + key_file + "\"";
  config += "}";
  bool started = false;
  manager.StartEncodeCache(nullptr, nullptr, config, [&](bool ok) { started = ok; });
  LiveRound round;
  if (!started) return round;
  std::vector<uint8_t> bgra(static_cast<size_t>(kWidth) * kHeight * 4);
  std::vector<double> cpu;
  const std::wstring path = platform::Utf8ToWide(dir + "/live.mp4");
  bool recording = false;
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  for (int i = 0; std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds + 1); ++i) {
    for (int y = 0; y < kHeight; y += 8) {
      std::memset(&bgra[static_cast<size_t>(y) * kWidth * 4], (y + 4 * i) & 0xFF, static_cast<size_t>(kWidth) * 4);
    }
    RawBuffer picture{};
    picture.type = RAW_BUFFER_BGRA;
    picture.plane[0] = bgra.data();
    const double before = ThreadCpuMs();
    manager.PushFrameToEncoder(picture, kWidth, kHeight);
    const double spent = ThreadCpuMs() - before;
    if (!recording && i == kFps / 2) recording = manager.StartRecord(path) == 0;
    if (recording && std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) cpu.push_back(spent);
    next += std::chrono::milliseconds(1000 / kFps);
    std::this_thread::sleep_until(next);
    if (std::chrono::steady_clock::now() > next) next = std::chrono::steady_clock::now();
  }
  manager.StopRecord();
  manager.StopEncodeCache();
  std::filesystem::remove(dir + "/live.mp4");
  round.pictures = static_cast<int>(cpu.size());
  round.median_ms = Median(cpu);
  double sum = 0;
  for (double c : cpu) sum += c;
  round.mean_ms = cpu.empty() ? 0 : sum / cpu.size();
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int live_seconds = argc > 2 ? std::atoi(argv[2]) : 8;
  av_log_set_level(AV_LOG_ERROR);
  const std::string dir = (std::filesystem::temp_directory_path() / ("castvault-signing-bench-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  std::string reason;
  castvault::PublicKey pub{};
  if (!castvault::WriteNewKeyPair(dir, &pub, &reason)) {
    std::fprintf(stderr, "signing_bench: %s\n", reason.c_str());
    return 1;
  }
  const std::string key_file = dir + "/castvault-signing.key";
  auto key = castvault::SigningKey::Load(key_file, &reason);
  if (!key) {
    std::fprintf(stderr, "signing_bench: %s\n", reason.c_str());
    return 1;
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("signing_bench: %d rounds, load average %.2f\n", rounds, load[0]);
  const Media media = MakeMedia();
  std::printf("media: %d pictures of %dx%d, %.2f Mbit/s video, %zu packets\n", media.pictures, kWidth, kHeight,
              media.megabits_per_s, media.packets.size());

  std::vector<double> mux_off, mux_on, signer_on, clip_off, clip_on;
  for (int r = 0; r < rounds; ++r) {
    // Every other round runs signing on first, so that a drift of the
    // machine's load weighs on both sides alike.
    const bool on_first = r % 2 == 1;
    MuxRound off, on;
    if (on_first) on = MuxOnThisThread(media, dir + "/mux.mp4", key);
    off = MuxOnThisThread(media, dir + "/mux.mp4", nullptr);
    if (!on_first) on = MuxOnThisThread(media, dir + "/mux.mp4", key);
    mux_off.push_back(off.thread_ms_per_picture);
    mux_on.push_back(on.thread_ms_per_picture);
    signer_on.push_back(on.others_ms_per_picture);
    if (on_first) clip_on.push_back(ClipToDoneMs(media, dir + "/clip.mp4", key));
    clip_off.push_back(ClipToDoneMs(media, dir + "/clip.mp4", nullptr));
    if (!on_first) clip_on.push_back(ClipToDoneMs(media, dir + "/clip.mp4", key));
    std::printf("round %d: muxing thread %.4f / %.4f ms per picture (off / on), signer %.4f; clip %.1f / %.1f ms\n", r + 1,
                off.thread_ms_per_picture, on.thread_ms_per_picture, on.others_ms_per_picture, clip_off.back(),
                clip_on.back());
    std::fflush(stdout);
  }
  std::vector<double> live_off, live_on, live_off_mean, live_on_mean;
  for (int r = 0; r < rounds; ++r) {
    LiveRound off, on;
    if (r % 2 == 1) on = Live(dir, key_file, live_seconds);
    off = Live(dir, "", live_seconds);
    if (r % 2 == 0) on = Live(dir, key_file, live_seconds);
    live_off.push_back(off.median_ms);
    live_on.push_back(on.median_ms);
    live_off_mean.push_back(off.mean_ms);
    live_on_mean.push_back(on.mean_ms);
    std::printf("round %d: PushFrameToEncoder median %.3f / %.3f ms, mean %.3f / %.3f ms (off / on; %d / %d pictures)\n",
                r + 1, off.median_ms, on.median_ms, off.mean_ms, on.mean_ms, off.pictures, on.pictures);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  getloadavg(load, 3);
  std::printf("\n| measure | signing off | signing on | on / off |\n|---|---|---|---|\n");
  auto row = [](const char* what, double off, double on, int digits) {
    std::printf("| %s | %.*f | %.*f | %.3f |\n", what, digits, off, digits, on, off > 0 ? on / off : 0.0);
  };
  row("muxing thread, CPU ms per picture (median)", Median(mux_off), Median(mux_on), 4);
  std::printf("| signer thread, CPU ms per picture (median) | - | %.4f | |\n", Median(signer_on));
  row("30 s clip, Start to file-done, ms (median)", Median(clip_off), Median(clip_on), 1);
  row("PushFrameToEncoder, CPU ms per picture (median of medians)", Median(live_off), Median(live_on), 3);
  row("PushFrameToEncoder, CPU ms per picture (median of means)", Median(live_off_mean), Median(live_on_mean), 3);
  std::printf("load average at the end %.2f\n", load[0]);
  return 0;
}
