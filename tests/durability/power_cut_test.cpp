// Simulated power cuts (PowerCut.h) over every file the writer makes: a
// crash-safe recording (several fragments, a pause in it) and its finish with
// the index at the front and after the data, castvault-verify's finish
// (FinishInPlace) of a recording cut short, a plain recording's close, a
// highlight and a playback clip. At a cut after every sync and between syncs,
// a seeded sample of the states the cut can leave is judged:
//   - a file reported done before the cut is there, byte for byte;
//   - a recording at its path opens and decodes without an error, and holds
//     at least every picture synced before the cut;
//   - anything else carries a name the README lets a user delete
//     (".partial", ".unfinished").
// Judging hundreds of states with ffprobe processes would take minutes: every
// state is judged in-process (libavformat opens it from memory, every video
// packet is decoded), and one state at every third cut point is also written
// out and judged with the real tools (ffprobe, a full decode,
// castvault-verify).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <map>
#include <vector>

#include "Mp4RecordParams.h"
#include "cache/CacheTestSupport.h"
#include "cache/RecorderCacheList.h"
#include "common/Probe.h"
#include "durability/PowerCut.h"
#include "mp4/MediaSource.h"
#include "mp4/Mp4Finish.h"
#include "mp4/Mp4Mux.h"
#include "mp4/Mp4MuxThread.h"
#include "platform/Platform.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace {

using castvault::StampedPacket;
using powercut::Bytes;
using powercut::DiskState;

constexpr int kAudioRate = 44100;
constexpr int64_t kOriginMs = 1000;
constexpr int kStatesPerCut = 120;
// One cut point in this many is also judged with the real tools.
constexpr int kToolEvery = 3;
constexpr uint32_t kSeed = 29;

// ---- judging a state in-process ----

struct MemoryReader {
  const Bytes* bytes;
  int64_t pos = 0;
};

int ReadMemory(void* opaque, uint8_t* data, int size) {
  auto* reader = static_cast<MemoryReader*>(opaque);
  const int64_t left = static_cast<int64_t>(reader->bytes->size()) - reader->pos;
  if (left <= 0) return AVERROR_EOF;
  const int take = static_cast<int>(std::min<int64_t>(left, size));
  std::memcpy(data, reader->bytes->data() + reader->pos, static_cast<size_t>(take));
  reader->pos += take;
  return take;
}

int64_t SeekMemory(void* opaque, int64_t offset, int whence) {
  auto* reader = static_cast<MemoryReader*>(opaque);
  const int64_t size = static_cast<int64_t>(reader->bytes->size());
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return size;
    case SEEK_SET:
      break;
    case SEEK_CUR:
      offset += reader->pos;
      break;
    case SEEK_END:
      offset += size;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  reader->pos = offset;
  return offset;
}

struct Playback {
  bool opened = false;
  int frames = 0;       // video pictures decoded
  std::string error;    // the first read or decode error (empty: none)
};

// Opens `bytes` with libavformat and decodes every video packet.
Playback PlayInProcess(const Bytes& bytes) {
  Playback result;
  MemoryReader reader{&bytes};
  constexpr int kBuffer = 64 << 10;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kBuffer));
  AVIOContext* avio = avio_alloc_context(buffer, kBuffer, 0, &reader, &ReadMemory, nullptr, &SeekMemory);
  AVFormatContext* format = avformat_alloc_context();
  struct Cleanup {
    AVIOContext** avio;
    AVFormatContext** format;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    ~Cleanup() {
      av_frame_free(&frame);
      av_packet_free(&packet);
      avcodec_free_context(&codec);
      avformat_close_input(format);
      if (*avio) av_freep(&(*avio)->buffer);
      avio_context_free(avio);
    }
  } cleanup{&avio, &format};
  if (!avio || !format) {
    result.error = "out of memory";
    return result;
  }
  format->pb = avio;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (avformat_open_input(&format, nullptr, nullptr, nullptr) < 0) {
    result.error = "does not open";
    return result;
  }
  result.opened = true;
  int video = -1;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video = static_cast<int>(i);
  }
  if (video < 0) {
    result.error = "no video stream";
    return result;
  }
  const AVCodec* decoder = avcodec_find_decoder(format->streams[video]->codecpar->codec_id);
  cleanup.codec = avcodec_alloc_context3(decoder);
  cleanup.packet = av_packet_alloc();
  cleanup.frame = av_frame_alloc();
  if (!decoder || !cleanup.codec || !cleanup.packet || !cleanup.frame ||
      avcodec_parameters_to_context(cleanup.codec, format->streams[video]->codecpar) < 0 ||
      avcodec_open2(cleanup.codec, decoder, nullptr) < 0) {
    result.error = "no decoder";
    return result;
  }
  cleanup.codec->err_recognition = AV_EF_EXPLODE;
  auto drain = [&]() {
    for (;;) {
      const int got = avcodec_receive_frame(cleanup.codec, cleanup.frame);
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
      if (got < 0) return false;
      if (cleanup.frame->decode_error_flags != 0) return false;
      ++result.frames;
      av_frame_unref(cleanup.frame);
    }
  };
  for (;;) {
    const int read = av_read_frame(format, cleanup.packet);
    if (read == AVERROR_EOF) break;
    if (read < 0) {
      result.error = "read error after " + std::to_string(result.frames) + " pictures";
      return result;
    }
    if (cleanup.packet->stream_index == video) {
      if (avcodec_send_packet(cleanup.codec, cleanup.packet) < 0 || !drain()) {
        result.error = "decode error after " + std::to_string(result.frames) + " pictures";
        av_packet_unref(cleanup.packet);
        return result;
      }
    }
    av_packet_unref(cleanup.packet);
  }
  avcodec_send_packet(cleanup.codec, nullptr);
  if (!drain()) result.error = "decode error at the end after " + std::to_string(result.frames) + " pictures";
  return result;
}

bool Deletable(const std::string& path) {
  const std::string name = path.substr(path.find_last_of('/') + 1);
  return (name.size() > 8 && name.compare(name.size() - 8, 8, ".partial") == 0) ||
         name.find(".unfinished") != std::string::npos;
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Verdicts {
  int cuts = 0;
  int states = 0;
  int sampled = 0;
  int failures = 0;
};

// Judges every state of every cut point in [from, to) of the record. A name
// that is neither reported done nor deletable must play: a crash-safe
// recording while it grows, or a finished file not yet reported.
Verdicts JudgeCuts(const powercut::PowerCutFileSystem& files, size_t from, size_t to, const std::string& scratch) {
  Verdicts verdicts;
  // Many states share a file's bytes: each distinct file is played once.
  std::map<std::pair<size_t, size_t>, Playback> played;
  auto play_once = [&](const Bytes& bytes) {
    const std::pair<size_t, size_t> key{
        std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())),
        bytes.size()};
    auto it = played.find(key);
    if (it == played.end()) it = played.emplace(key, PlayInProcess(bytes)).first;
    return it->second;
  };
  const auto cuts = files.CutPoints(from, to);
  for (size_t cut : cuts) {
    ++verdicts.cuts;
    const auto done = files.DoneBefore(cut);
    const std::vector<DiskState> states = files.StatesAt(cut, kStatesPerCut, kSeed);
    // What every state must hold at least: the pictures of the synced state.
    std::map<std::string, int> synced_frames;
    for (const auto& [name, bytes] : states[0].files) {
      if (!done.count(name) && !Deletable(name)) synced_frames[name] = play_once(bytes).frames;
    }
    for (size_t s = 0; s < states.size(); ++s) {
      const DiskState& state = states[s];
      ++verdicts.states;
      auto fail = [&](const std::string& what) {
        ++verdicts.failures;
        if (verdicts.failures <= 12) ADD_FAILURE() << "cut after event " << cut << ", state " << s << ": " << what << " [" << state.how << "]";
      };
      for (const auto& [name, bytes] : done) {
        auto it = state.files.find(name);
        if (it == state.files.end()) {
          fail(name + " was reported done and is gone");
        } else if (it->second != bytes) {
          fail(name + " was reported done and is not whole (" + std::to_string(it->second.size()) + " of " +
               std::to_string(bytes.size()) + " bytes)");
        }
      }
      for (const auto& [name, bytes] : state.files) {
        if (done.count(name) || Deletable(name)) continue;
        const Playback play = play_once(bytes);
        if (!play.opened || !play.error.empty()) {
          fail(name + " is neither done nor a name a user may delete, and does not play: " + play.error);
        } else if (play.frames < synced_frames[name]) {
          fail(name + " plays " + std::to_string(play.frames) + " pictures, " + std::to_string(synced_frames[name]) +
               " were synced");
        }
        if (s == 2 && verdicts.cuts % kToolEvery == 1) {
          // The sample judged by the real tools.
          ++verdicts.sampled;
          const std::string copy = scratch + "/" + name.substr(name.find_last_of('/') + 1);
          WriteBytes(copy, bytes);
          std::string errors;
          const auto streams = testutil::ProbeStreams(copy);
          if (streams.size() != 2) fail(name + ": ffprobe finds " + std::to_string(streams.size()) + " streams");
          if (!testutil::DecodesCleanly(copy, &errors)) fail(name + ": ffmpeg decode: " + errors);
          int status = -1;
          const std::string verdict = testutil::VerifyVerdict(copy, &status);
          if (verdict != "intact") fail(name + ": castvault-verify says " + verdict);
          std::filesystem::remove(copy);
        }
      }
    }
  }
  return verdicts;
}

// ---- media ----

int64_t VideoPtsMs(int frame) { return kOriginMs + int64_t{frame} * 1000 / 30; }
int64_t AudioPtsMs(int frame) { return kOriginMs + int64_t{frame} * 1024 * 1000 / kAudioRate; }

// Video and audio in the order a recorder queues them.
std::vector<StampedPacket> Interleave(const mp4test::H264Stream& video, const std::vector<Bytes>& audio) {
  std::vector<StampedPacket> packets;
  const int frames = static_cast<int>(video.frames.size());
  int a = 0;
  for (int v = 0; v < frames; ++v) {
    for (; AudioPtsMs(a) < VideoPtsMs(v); ++a) {
      const Bytes& bytes = audio[static_cast<size_t>(a) % audio.size()];
      packets.push_back(mp4test::Stamp(mp4test::MakePacket(bytes, AudioPtsMs(a), AudioPtsMs(a), false), 1, kOriginMs, a));
    }
    const auto& frame = video.frames[static_cast<size_t>(v)];
    packets.push_back(
        mp4test::Stamp(mp4test::MakePacket(frame.bytes, VideoPtsMs(v), VideoPtsMs(v), frame.key), 0, kOriginMs, v));
  }
  return packets;
}

class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    mp4test::H264Options options;
    options.gop = 15;
    options.qp = 30;
    video_ = mp4test::EncodeH264(options, 60);  // four fragments
    audio_ = mp4test::EncodeAac(kAudioRate, 2, 90);
    ASSERT_FALSE(video_.frames.empty());
  }
  std::shared_ptr<castvault::Mp4RecordParams> Params() {
    return mp4test::MakeParams(video_, 192, 108, kAudioRate, 2, nullptr);
  }
  void Write(castvault::Mp4Mux* mux, const std::vector<StampedPacket>& packets) {
    for (const auto& packet : packets) {
      ASSERT_EQ(packet.media_type == 0 ? mux->WriteVideo(packet) : mux->WriteAudio(packet), 1);
    }
  }
  void Expect(const Verdicts& v) {
    EXPECT_EQ(v.failures, 0);
    EXPECT_GT(v.cuts, 3);
    RecordProperty("cuts", v.cuts);
    RecordProperty("states", v.states);
    std::printf("%d cut points, %d states judged in-process, %d with the tools, %d failing\n", v.cuts, v.states,
                v.sampled, v.failures);
  }

  mp4test::H264Stream video_;
  std::vector<Bytes> audio_;
  testutil::TempDir dir_;
  testutil::TempDir scratch_;
};

TEST_F(PowerCut, ACrashSafeRecordingAndItsFinishLeaveAFileThatPlaysEverythingSynced) {
  struct Case {
    const char* what;
    int64_t room_bytes;
  };
  const Case cases[] = {
      // A room of 64 KiB holds this index (a few kB) as the 1 MiB room holds
      // an hour's; the states are a quarter the size to judge.
      {"index at the front", int64_t{64} << 10},
      {"index after the data", 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.File(std::string(c.what == cases[0].what ? "front" : "end") + ".mp4");
    powercut::ScopedPowerCut cut;
    castvault::Mp4Mux mux;
    castvault::Mp4FileOptions options{/*crash_safe=*/true};
    options.index_room_bytes = c.room_bytes;
    ASSERT_EQ(mux.Init(Params(), path, nullptr, options), 1);
    ASSERT_NO_FATAL_FAILURE(Write(&mux, Interleave(video_, audio_)));
    ASSERT_EQ(mux.Close(), castvault::Mp4Mux::CloseResult::kFinished);
    cut.files.MarkDone(path);
    EXPECT_GE(cut.files.Count(powercut::Event::kSync), 6);
    Expect(JudgeCuts(cut.files, 0, cut.files.EventCount(), scratch_.path()));
  }
}

TEST_F(PowerCut, FinishingARecordingCutShortLeavesAFileThatPlaysAtEveryStep) {
  // A recording killed in its fourth fragment: what --finish is given.
  const std::string source = dir_.File("source.mp4");
  const std::string path = dir_.File("cut.mp4");
  {
    castvault::Mp4Mux mux;
    ASSERT_EQ(mux.Init(Params(), source, nullptr, castvault::Mp4FileOptions{/*crash_safe=*/true}), 1);
    const auto packets = Interleave(video_, audio_);
    std::vector<StampedPacket> first(packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(packets.size() * 3 / 4));
    ASSERT_NO_FATAL_FAILURE(Write(&mux, first));
    std::filesystem::copy_file(source, path);
    mux.AbandonFinish();
  }
  powercut::ScopedPowerCut cut;
  std::string error;
  ASSERT_EQ(castvault::FinishInPlace(path, &error), castvault::FinishResult::kFinished) << error;
  cut.files.MarkDone(path);
  Expect(JudgeCuts(cut.files, 0, cut.files.EventCount(), scratch_.path()));
}

TEST_F(PowerCut, APlainRecordingIsWholeOnceReportedDoneAndDeletableBefore) {
  const std::string path = dir_.File("plain.mp4");
  powercut::ScopedPowerCut cut;
  castvault::Mp4Mux mux;
  castvault::Mp4FileOptions options{/*crash_safe=*/false};
  options.unfinished_name = true;  // as a recording is started
  ASSERT_EQ(mux.Init(Params(), path, nullptr, options), 1);
  ASSERT_NO_FATAL_FAILURE(Write(&mux, Interleave(video_, audio_)));
  ASSERT_EQ(mux.Close(), castvault::Mp4Mux::CloseResult::kFinished);
  cut.files.MarkDone(path);
  // The cuts right after the report matter most: nothing unsynced survives.
  Expect(JudgeCuts(cut.files, 0, cut.files.EventCount(), scratch_.path()));
}

// Clips cut from the replay cache, reported done through their owner's
// muxing thread.
TEST_F(PowerCut, HighlightAndPlaybackClipsAreWholeOnceReportedDone) {
  struct Case {
    const char* what;
    bool highlight;
  };
  const Case cases[] = {{"highlight", true}, {"playback", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.File(std::string(c.what) + ".mp4");
    cachetest::TestLog log;
    cachetest::MuxHarness harness;
    powercut::ScopedPowerCut cut;
    auto& files = cut.files;
    auto reported = harness.mux->m_onDone;
    harness.mux->m_onDone = [&files, reported](const std::wstring& done) {
      files.MarkDone(platform::WideToUtf8(done));
      reported(done);
    };
    {
      castvault::RecorderCacheList cache(&log);
      cache.SetEnabled(true);
      cache.SetCapacityMs(2000);
      cachetest::FeedVideo(cache, 0, 60);
      auto params = cachetest::MakeParams(&log);
      if (c.highlight) {
        cache.StartHighlight(platform::Utf8ToWide(path), -1000, 300, 300, harness.mux, params);
      } else {
        cache.StartWriteThread(platform::Utf8ToWide(path), -1000, 0, /*extendable=*/false, 0, harness.mux, params);
      }
      int next = 60;
      while (harness.DoneCount(path) == 0 && next < 200) {
        cachetest::FeedVideo(cache, next, next + 1);
        ++next;
        platform::SleepMs(4);
      }
      ASSERT_TRUE(harness.WaitDone(path, 10000));
    }
    Expect(JudgeCuts(files, 0, files.EventCount(), scratch_.path()));
  }
}

}  // namespace
