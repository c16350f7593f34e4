// The finish of a crash-safe recording against the plain faststart close, for
// recordings of 1 min, 1 h and 4 h of 1080p at 6 Mbit/s with AAC audio, in
// one run.
//
//   build/bin/crash_safe_bench [DIRECTORY] [MINUTES...]   (default 1 60 240)
//
// CRASH_SAFE_BENCH_KEEP=1 keeps each finished crash-safe file (as
// crash_safe_bench-<minutes>.mp4) for a look with ffprobe or castvault-verify.
//
// Per length, each file written as fast as the disk takes it and deleted
// right after its row:
//   plain close       Mp4Mux::Close of a plain file: the trailer and the
//                     muxer's faststart rewrite (the whole file moved behind
//                     the index), nothing synced
//   + fsync           the same followed by an fsync of the file and its
//                     directory (durable, like the crash-safe finish)
//   crash-safe        Mp4Mux::Close of a crash-safe file: the last fragment,
//                     then the finish in place (index built from the
//                     fragments, written into the room or after the data,
//                     the switch by small synced writes): what lies between
//                     StopRecord and the file-done report
//   peak disk         the disk blocks of the file while it is finished
//                     against those of the finished file (the finish writes
//                     nothing but the index)
//
// The media: 2 s of 1080p encoded once with libx264 (a key frame every 2 s),
// each frame padded with an H.264 filler unit to 6 Mbit/s (key frames four
// times the size of the others), replayed with running times; 44.1 kHz
// stereo AAC. The samples are real bytes on the disk (no sparse files).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mp4/Mp4Finish.h"
#include "mp4/Mp4Mux.h"
#include "mp4/MediaSource.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

constexpr int kFps = 30;
constexpr int kGop = 60;
constexpr int kAudioRate = 44100;
constexpr int kBitrate = 6000000;

using Bytes = std::vector<uint8_t>;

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

int64_t DiskBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : 0;
}

// One GOP of packets, replayed with running times.
struct Media {
  std::vector<castvault::StampedPacket> video;  // kGop frames
  std::vector<castvault::StampedPacket> audio;  // a pool, reused round robin
};

// Writes `minutes` of the media through `mux`, in pts order.
void WriteMedia(castvault::Mp4Mux* mux, Media* media, int minutes) {
  const int64_t frames = int64_t{minutes} * 60 * kFps;
  int64_t a = 0;
  for (int64_t v = 0; v < frames; ++v) {
    const int64_t video_pts = v * 1000 / kFps;
    for (; a * 1024 * 1000 / kAudioRate < video_pts; ++a) {
      auto& packet = media->audio[static_cast<size_t>(a % static_cast<int64_t>(media->audio.size()))];
      packet.packet->pts = packet.packet->dts = a * 1024 * 1000 / kAudioRate;
      packet.packet->pts_samples = a * 1024;
      mux->WriteAudio(packet);
    }
    auto& packet = media->video[static_cast<size_t>(v % kGop)];
    packet.packet->pts = packet.packet->dts = video_pts;
    mux->WriteVideo(packet);
  }
}

// Remembers the file's disk use when the writer starts its finish.
class FinishProbe : public EncodeCommon::ILog {
 public:
  explicit FinishProbe(std::string path) : m_path(std::move(path)) {}
  std::string Log(int level, const char* format, ...) override {
    if (std::string(format) == "[mp4] Mp4Mux finishing") {
      m_before = DiskBytes(m_path);
      m_finishing_at = WallSeconds();
    }
    if (level == 4) std::fprintf(stderr, "writer: %s\n", format);
    return {};
  }
  int64_t before() const { return m_before; }
  double finishing_at() const { return m_finishing_at; }

 private:
  std::string m_path;
  int64_t m_before = 0;
  double m_finishing_at = 0;
};

struct Row {
  int minutes = 0;
  double file_gb = 0;
  double plain_close_s = 0, plain_durable_s = 0, crash_safe_s = 0;
  double peak_ratio = 0;  // disk during the finish / finished file
  bool finished = false;
  std::string index;  // where the index went
};

Row Measure(Media* media, std::shared_ptr<castvault::Mp4RecordParams> params, const std::string& dir, int minutes) {
  Row row;
  row.minutes = minutes;
  const std::string path = dir + "/crash_safe_bench.mp4";
  {
    std::filesystem::remove(path);
    castvault::Mp4Mux mux;
    if (mux.Init(params, path, nullptr, castvault::Mp4FileOptions{false}) != 1) return row;
    WriteMedia(&mux, media, minutes);
    const double start = WallSeconds();
    mux.Close();
    row.plain_close_s = WallSeconds() - start;
    const auto file = platform::Files().Open(path, platform::OpenMode::kReadWrite);
    std::string error;
    if (!file || !file->Sync() || !platform::SyncParentDirectory(path, &error)) {
      std::fprintf(stderr, "cannot sync the plain file\n");
    }
    row.plain_durable_s = WallSeconds() - start;
    std::filesystem::remove(path);
  }
  {
    FinishProbe probe(path);
    castvault::Mp4Mux mux;
    if (mux.Init(params, path, &probe, castvault::Mp4FileOptions{true}) != 1) return row;
    WriteMedia(&mux, media, minutes);
    const double start = WallSeconds();
    row.finished = mux.Close() == castvault::Mp4Mux::CloseResult::kFinished;
    row.crash_safe_s = WallSeconds() - start;
    const castvault::FinishStats& f = mux.last_finish();
    std::fprintf(stderr, "%d min: last fragment and closing mark %.1f ms; ", minutes,
                 1000 * (probe.finishing_at() - start));
    std::fprintf(stderr, "%d min: finish read %.1f ms, build %.1f ms, steps %.1f %.1f %.1f %.1f %.1f ms, index %lld bytes\n",
                 minutes, 1000 * f.read_s, 1000 * f.build_s, 1000 * f.step_s[1], 1000 * f.step_s[2],
                 1000 * f.step_s[3], 1000 * f.step_s[4], 1000 * f.step_s[5], static_cast<long long>(f.index_bytes));
    const int64_t final_bytes = DiskBytes(path);
    row.file_gb = std::filesystem::file_size(path) / 1e9;
    row.peak_ratio = final_bytes > 0 ? static_cast<double>(std::max(probe.before(), final_bytes)) / final_bytes : 0;
    const castvault::RecordingInfo info = castvault::InspectRecording(path);
    row.index = info.kind != castvault::RecordingKind::kFinished ? "not finished"
                : info.index_at_front                            ? "front"
                                                                 : "after the data";
    const char* keep = std::getenv("CRASH_SAFE_BENCH_KEEP");
    if (keep && *keep == '1') {
      std::filesystem::rename(path, dir + "/crash_safe_bench-" + std::to_string(minutes) + ".mp4");
    } else {
      std::filesystem::remove(path);
    }
  }
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  std::vector<int> lengths;
  for (int i = 2; i < argc; ++i) lengths.push_back(std::max(1, std::atoi(argv[i])));
  if (lengths.empty()) lengths = {1, 60, 240};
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
  Media media;
  for (size_t v = 0; v < video.frames.size(); ++v) {
    auto& frame = video.frames[v];
    PadTo(&frame.bytes, frame.key ? 4 * frame_bytes : frame_bytes);
    media.video.push_back(mp4test::Stamp(mp4test::MakePacket(frame.bytes, 0, 0, frame.key), 0, 0,
                                         static_cast<int>(v)));
  }
  for (const auto& bytes : mp4test::EncodeAac(kAudioRate, 2, 64)) {
    media.audio.push_back(mp4test::Stamp(mp4test::MakePacket(bytes, 0, 0, false), 1, 0));
  }
  auto params = mp4test::MakeParams(video, 1920, 1080, kAudioRate, 2, nullptr);

  std::printf("1080p at 6 Mbit/s + AAC, one run per length, in %s\n", dir.c_str());
  std::printf("| length | file | plain close (faststart) | plain close + fsync | crash-safe StopRecord -> done | "
              "index | peak disk during the finish |\n|---|---|---|---|---|---|---|\n");
  std::vector<Row> rows;
  for (int minutes : lengths) {
    const Row row = Measure(&media, params, dir, minutes);
    rows.push_back(row);
    std::printf("| %d min | %.2f GB | %.3f s | %.3f s | %.3f s%s | %s | %.4f x the finished file |\n", row.minutes,
                row.file_gb, row.plain_close_s, row.plain_durable_s, row.crash_safe_s,
                row.finished ? "" : " (NOT FINISHED)", row.index.c_str(), row.peak_ratio);
    std::fflush(stdout);
  }
  if (rows.size() > 1) {
    std::printf("longest finish / shortest finish: %.2f (target 2)\n",
                rows.back().crash_safe_s / std::max(rows.front().crash_safe_s, 1e-6));
  }
  return 0;
}
