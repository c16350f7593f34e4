// Throughput of Mp4MuxThread into a file for a 30 fps stream with a key frame
// every 2 s (plus its AAC audio), and the cost of the SEI step per key frame.
//
//   build/bin/mp4_bench [--benchmark_filter=...]
//
// The media are encoded once at start-up (libx264 "veryfast" at 1280x720,
// about 4 Mbit/s, and AAC 44.1 kHz stereo): 10 s, 300 video and 431 audio
// packets.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "mp4/FfmpegPtr.h"
#include "mp4/Mp4Mux.h"
#include "mp4/Mp4MuxThread.h"
#include "mp4/SeiUserData.h"
#include "mp4/MediaSource.h"
#include "platform/Platform.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// Measures muxing of one fixed 10 s stream in three ways: through Mp4MuxThread (Start, push every
// packet, Stop, then wait for the done callback), through Mp4Mux directly on the calling thread,
// and the per-key-frame SEI step of SeiUserData alone. TheMedia encodes the media once, on first
// use, and every benchmark replays the same interleaved packets. The thread benchmark shares a
// completion counter with the done callback under a mutex. Results are reported as packets, video
// packets and seconds of stream per wall-clock second.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 30;
constexpr int kSeconds = 10;
constexpr int kAudioRate = 44100;

struct Media {
  mp4test::H264Stream video;
  std::vector<std::vector<uint8_t>> audio;
  std::vector<castvault::StampedPacket> packets;  // interleaved, pts order
  int video_packets = 0;
};

const Media& TheMedia() {
  // The function-local static is built once, even when several benchmarks run, so encoding cost
  // stays outside every timed loop.
  static const Media media = [] {
    av_log_set_level(AV_LOG_ERROR);
    Media m;
    mp4test::H264Options options;
    options.width = kWidth;
    options.height = kHeight;
    options.fps = kFps;
    options.gop = 2 * kFps;
    m.video = mp4test::EncodeH264(options, kSeconds * kFps);
    // Asks for 430 AAC frames of 1024 samples (441000 / 1024, truncated), enough to cover the 10 s
    // of video.
    m.audio = mp4test::EncodeAac(kAudioRate, 2, kSeconds * kAudioRate / 1024);
    size_t a = 0;
    for (int v = 0; v < static_cast<int>(m.video.frames.size()); ++v) {
      const int64_t video_pts = int64_t{v} * 1000 / kFps;
      // Before each video frame, every audio packet whose start time falls before that frame goes
      // first, keeping pts order. For example, audio packet 1 starts at 1024000 / 44100 = 23 ms
      // and goes in before video frame 1 at 33 ms. The size check stops interleaving once the
      // audio runs out.
      for (; a < m.audio.size() && static_cast<int64_t>(a) * 1024000 / kAudioRate < video_pts; ++a) {
        const int64_t pts = static_cast<int64_t>(a) * 1024000 / kAudioRate;
        m.packets.push_back(mp4test::Stamp(mp4test::MakePacket(m.audio[a], pts, pts, false), 1, 0));
      }
      const auto& frame = m.video.frames[static_cast<size_t>(v)];
      // Media type 0 marks video and 1 marks audio; BM_Mp4MuxFile routes packets on this value.
      m.packets.push_back(mp4test::Stamp(mp4test::MakePacket(frame.bytes, video_pts, video_pts, frame.key), 0, 0));
      ++m.video_packets;
    }
    return m;
  }();
  return media;
}

std::string ScratchFile(const char* name) {
  return (std::filesystem::temp_directory_path() / name).string();
}

// One 10 s file per iteration: start, every packet, stop, until done.
void BM_MuxThreadFile(benchmark::State& state) {
  const Media& media = TheMedia();
  auto params = mp4test::MakeParams(media.video, kWidth, kHeight, kAudioRate, 2, nullptr);
  const std::string path = ScratchFile("castvault-mp4-bench.mp4");
  auto mux = std::make_shared<castvault::Mp4MuxThread>();
  std::mutex mutex;
  std::condition_variable changed;
  // The callback increments done once per finished file; files holds the count already seen, so
  // the wait below ends only for the file of the current iteration.
  int done = 0;
  mux->m_onDone = [&](const std::wstring&) {
    std::lock_guard<std::mutex> lock(mutex);
    ++done;
    changed.notify_all();
  };
  mux->m_onError = [&](const std::wstring&, int code) { state.SkipWithError(("write error " + std::to_string(code)).c_str()); };
  int files = 0;
  for (auto _ : state) {
    mux->Start(platform::Utf8ToWide(path), params);
    for (const auto& packet : media.packets) mux->PushPacket(packet);
    mux->Stop(platform::Utf8ToWide(path));
    std::unique_lock<std::mutex> lock(mutex);
    // Waiting here keeps the next Start from reusing the same path while the thread is still
    // writing the previous file.
    changed.wait(lock, [&] { return done > files; });
    files = done;
  }
  mux->Exit();
  std::filesystem::remove(path);
  // One item is one packet, audio and video together.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(media.packets.size()));
  state.counters["video_packets/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * media.video_packets, benchmark::Counter::kIsRate);
  state.counters["stream_s_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MuxThreadFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The SEI step of one key frame (snippet, text, filter in a fresh context,
// insertion): SeiUserData::Push and Apply.
void BM_SeiStepPerKeyFrame(benchmark::State& state) {
  const Media& media = TheMedia();
  const auto& key = media.video.frames[0];
  castvault::PacketPtr in = castvault::MakePacket();
  castvault::PacketPtr out = castvault::MakePacket();
  in->data = const_cast<uint8_t*>(key.bytes.data());
  in->size = static_cast<int>(key.bytes.size());
  in->flags = AV_PKT_FLAG_KEY;
  AVCodecParameters* par = avcodec_parameters_alloc();
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  // FFmpeg requires extradata to carry AV_INPUT_BUFFER_PADDING_SIZE extra bytes; av_mallocz zeroes
  // them.
  par->extradata = static_cast<uint8_t*>(av_mallocz(media.video.avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(media.video.avcc.begin(), media.video.avcc.end(), par->extradata);
  par->extradata_size = static_cast<int>(media.video.avcc.size());
  castvault::SeiUserData sei("user text", "secret text");
  sei.SetFilter(av_bsf_get_by_name("h264_metadata"));
  for (auto _ : state) {
    // Each iteration pushes and applies the SEI for the same key frame, so the work per iteration
    // stays constant.
    sei.Push(in.get());
    if (sei.Apply(in.get(), out.get(), par) != 0) {
      state.SkipWithError("SEI step failed");
      break;
    }
    // Releases the output packet so each iteration starts with an empty one.
    av_packet_unref(out.get());
  }
  avcodec_parameters_free(&par);
  state.counters["key_frame_bytes"] = static_cast<double>(key.bytes.size());
}
BENCHMARK(BM_SeiStepPerKeyFrame)->Unit(benchmark::kMicrosecond);

// Mp4Mux alone on the same packets, for comparison with the thread.
void BM_Mp4MuxFile(benchmark::State& state) {
  const Media& media = TheMedia();
  auto params = mp4test::MakeParams(media.video, kWidth, kHeight, kAudioRate, 2, nullptr);
  const std::string path = ScratchFile("castvault-mp4-bench-direct.mp4");
  castvault::Mp4Mux mux;
  for (auto _ : state) {
    // The same Mp4Mux is reused: each iteration opens, fills and closes a file at the same path.
    mux.Init(params, path);
    for (const auto& packet : media.packets) {
      if (packet.media_type == 0) {
        mux.WriteVideo(packet);
      } else {
        mux.WriteAudio(packet);
      }
    }
    mux.Close();
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(media.packets.size()));
}
BENCHMARK(BM_Mp4MuxFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
