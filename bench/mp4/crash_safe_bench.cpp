// Cost of crash-safe recording: 60 s of 1080p at 6 Mbit/s with AAC audio,
// written once plain (faststart at close) and once crash-safe (fragments
// synced per key frame, rewritten at close), alternating, in one run.
//
//   build/bin/crash_safe_bench [DIRECTORY] [ROUNDS]
//
// Reports for each mode the median over the rounds of:
//   record cpu   CPU time of the writes while recording (the muxing thread's
//                work for 60 s of packets; fdatasync waits are not CPU)
//   record wall  wall time of those writes (includes the per-fragment syncs)
//   close        wall time of Mp4Mux::Close: what lies between StopRecord and
//                the file-done report (plain: trailer and faststart rewrite,
//                nothing synced; crash-safe: last fragment, the dry run that
//                measures the index, the single-pass rewrite, fsync, rename,
//                directory fsync)
// and, as the like-for-like durable baseline, the plain close followed by an
// fsync of the file and of its directory (what the crash-safe finish also
// guarantees: the finished file survives a power loss).
//
// The media: 2 s of 1080p encoded once with libx264 (a key frame every 2 s),
// each frame padded with an H.264 filler unit to 6 Mbit/s (key frames four
// times the size of the others), replayed 30 times; 44.1 kHz stereo AAC.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "mp4/Mp4Mux.h"
#include "mp4/MediaSource.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace {

constexpr int kFps = 30;
constexpr int kGop = 60;
constexpr int kSeconds = 60;
constexpr int kAudioRate = 44100;
constexpr int kBitrate = 6000000;

using Bytes = std::vector<uint8_t>;

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Appends a filler-data unit (type 12) so that the frame is `target` bytes.
void PadTo(Bytes* frame, size_t target) {
  if (frame->size() + 8 >= target) return;
  const size_t unit = target - frame->size() - 4;
  const uint32_t length = static_cast<uint32_t>(unit);
  frame->push_back(static_cast<uint8_t>(length >> 24));
  frame->push_back(static_cast<uint8_t>(length >> 16));
  frame->push_back(static_cast<uint8_t>(length >> 8));
  frame->push_back(static_cast<uint8_t>(length));
  frame->push_back(0x0C);
  frame->insert(frame->end(), unit - 2, 0xFF);
  frame->push_back(0x80);
}

struct Result {
  double record_cpu = 0, record_wall = 0, close = 0;
  double sync = 0;  // plain only: an fsync of the closed file, for a like-for-like durable finish
  uintmax_t bytes = 0;
};

Result WriteOnce(const std::vector<castvault::StampedPacket>& packets,
                 std::shared_ptr<castvault::Mp4RecordParams> params, const std::string& path,
                 bool crash_safe) {
  std::filesystem::remove(path);
  castvault::Mp4Mux mux;
  Result result;
  const double cpu0 = CpuSeconds();
  const double wall0 = WallSeconds();
  if (mux.Init(params, path, nullptr, castvault::Mp4FileOptions{crash_safe}) != 1) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return result;
  }
  for (const auto& packet : packets) {
    if (packet.media_type == 0) {
      mux.WriteVideo(packet);
    } else {
      mux.WriteAudio(packet);
    }
  }
  result.record_cpu = CpuSeconds() - cpu0;
  result.record_wall = WallSeconds() - wall0;
  const double close0 = WallSeconds();
  if (mux.Close() != castvault::Mp4Mux::CloseResult::kFinished) std::fprintf(stderr, "close failed\n");
  result.close = WallSeconds() - close0;
  if (!crash_safe) {
    const double sync0 = WallSeconds();
    std::string error;
    if (!castvault::SyncFile(path, &error) || !castvault::SyncParentDirectory(path, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
    }
    result.sync = WallSeconds() - sync0;
  }
  result.bytes = std::filesystem::file_size(path);
  return result;
}

// Copies the recording at `path` to `copy` when the writer starts its finish.
class CopyAtFinish : public EncodeCommon::ILog {
 public:
  CopyAtFinish(std::string path, std::string copy) : m_path(std::move(path)), m_copy(std::move(copy)) {}
  std::string Log(int, const char* format, ...) override {
    if (std::string(format) == "[mp4] Mp4Mux finishing") {
      std::filesystem::remove(m_copy);
      std::filesystem::copy_file(m_path, m_copy);
    }
    return {};
  }

 private:
  std::string m_path, m_copy;
};

// Writes a crash-safe recording of `packets` and keeps its fragments as they
// are right before the finish in `fragments`.
void FragmentsFrom(const std::vector<castvault::StampedPacket>& packets,
                   std::shared_ptr<castvault::Mp4RecordParams> params, const std::string& path,
                   const std::string& fragments) {
  CopyAtFinish log(path, fragments);
  castvault::Mp4Mux mux;
  std::filesystem::remove(path);
  if (mux.Init(params, path, &log, castvault::Mp4FileOptions{true}) != 1) return;
  for (const auto& packet : packets) {
    if (packet.media_type == 0) {
      mux.WriteVideo(packet);
    } else {
      mux.WriteAudio(packet);
    }
  }
  mux.Close();
}

// The finish alone, on a synced copy of the fragments as they are at the
// stop: the single pass against the two-pass way the finish used before.
double FinishOnce(const std::string& fragments, const std::string& path, bool single_pass) {
  std::filesystem::remove(path);
  std::filesystem::copy_file(fragments, path);
  std::string error;
  castvault::SyncFile(path, &error);
  castvault::FinishOptions options;
  options.single_pass = single_pass;
  castvault::FinishStats stats;
  const double start = WallSeconds();
  if (!castvault::FinishFragmentedFile(path, av_guess_format("mp4", nullptr, nullptr), &error, &stats, options) ||
      stats.two_pass == single_pass) {
    std::fprintf(stderr, "finish failed: %s\n", error.c_str());
  }
  return WallSeconds() - start;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  av_log_set_level(AV_LOG_ERROR);

  mp4test::H264Options options;
  options.width = 1920;
  options.height = 1080;
  options.fps = kFps;
  options.gop = kGop;
  options.qp = 51;  // small frames, padded up to the bitrate below
  mp4test::H264Stream video = mp4test::EncodeH264(options, kGop);
  if (video.frames.empty()) return 1;
  // 6 Mbit/s: a GOP of 59 frames of size s and one key frame of 4 s.
  const size_t gop_bytes = static_cast<size_t>(kBitrate) / 8 * kGop / kFps;
  const size_t frame_bytes = gop_bytes / (kGop - 1 + 4);
  for (auto& frame : video.frames) PadTo(&frame.bytes, frame.key ? 4 * frame_bytes : frame_bytes);
  const auto audio = mp4test::EncodeAac(kAudioRate, 2, 64);

  std::vector<castvault::StampedPacket> packets;
  int a = 0;
  for (int v = 0; v < kSeconds * kFps; ++v) {
    const int64_t video_pts = int64_t{v} * 1000 / kFps;
    for (; int64_t{a} * 1024 * 1000 / kAudioRate < video_pts; ++a) {
      const int64_t pts = int64_t{a} * 1024 * 1000 / kAudioRate;
      packets.push_back(mp4test::Stamp(mp4test::MakePacket(audio[a % audio.size()], pts, pts, false), 1, 0, a));
    }
    const auto& frame = video.frames[v % kGop];
    packets.push_back(mp4test::Stamp(mp4test::MakePacket(frame.bytes, video_pts, video_pts, frame.key), 0, 0, v));
  }
  auto params = mp4test::MakeParams(video, 1920, 1080, kAudioRate, 2, nullptr);

  std::vector<double> cpu[2], wall[2], close[2], sync;
  uintmax_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const bool crash_safe : {false, true}) {
      const Result r = WriteOnce(packets, params, dir + "/crash_safe_bench.mp4", crash_safe);
      cpu[crash_safe].push_back(r.record_cpu);
      wall[crash_safe].push_back(r.record_wall);
      close[crash_safe].push_back(r.close);
      if (!crash_safe) sync.push_back(r.close + r.sync);
      bytes = r.bytes;
    }
  }
  // The finish alone, single pass against two passes, from the fragments of
  // one crash-safe recording (copied right before its finish).
  const std::string fragments = dir + "/crash_safe_bench_fragments.mp4";
  FragmentsFrom(packets, params, dir + "/crash_safe_bench.mp4", fragments);
  std::vector<double> finish[2];
  for (int round = 0; round < rounds; ++round) {
    for (const bool single_pass : {false, true}) {
      finish[single_pass].push_back(FinishOnce(fragments, dir + "/crash_safe_bench_finish.mp4", single_pass));
    }
  }
  std::filesystem::remove(fragments);
  std::filesystem::remove(dir + "/crash_safe_bench_finish.mp4");
  std::filesystem::remove(dir + "/crash_safe_bench.mp4");
  std::printf("%d s of 1080p at 6 Mbit/s + AAC, %.1f MB, %zu packets, median of %d rounds, in %s\n",
              kSeconds, bytes / 1e6, packets.size(), rounds, dir.c_str());
  std::printf("%-11s %12s %12s %12s\n", "mode", "record cpu", "record wall", "close");
  const char* names[2] = {"plain", "crash-safe"};
  for (int m = 0; m < 2; ++m) {
    std::printf("%-11s %10.1fms %10.1fms %10.1fms\n", names[m], 1000 * Median(cpu[m]), 1000 * Median(wall[m]),
                1000 * Median(close[m]));
  }
  std::printf("plain close followed by an fsync of the file and its directory: %.1fms\n", 1000 * Median(sync));
  std::printf("crash-safe finish / plain close (the host today): %.2f (target 1.30)\n",
              Median(close[1]) / Median(close[0]));
  std::printf("crash-safe finish / plain close + fsync (durable like for like): %.2f\n",
              Median(close[1]) / Median(sync));
  std::printf("the finish alone (fragments to synced faststart file): two passes %.1fms, single pass %.1fms\n",
              1000 * Median(finish[0]), 1000 * Median(finish[1]));
  return 0;
}
