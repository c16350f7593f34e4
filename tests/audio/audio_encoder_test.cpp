// EncodeCommon::AudioEncoder driven by fakes: a PCM source, a clock origin the
// test moves, a ready switch, and a recorder of packets and log lines. The
// real libAudioNimbus.so does the encoding. Times are real: each scenario
// runs for a second or a few.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "EncodeCommon/AudioEncoder.h"
#include "audio/audio_fakes.h"

namespace {

using audiotest::AudioEvent;
using audiotest::EventLog;
using audiotest::FakeSource;
using audiotest::WaitFor;

constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr int kFrameSize = 1024;  // what libAudioNimbus reports
constexpr double kFrameMs = 1000.0 * kFrameSize / kRate;

struct Harness {
  explicit Harness(bool capture_audio, const char* library = EncodeCommon::AudioEncoder::kLibraryName)
      : encoder(&log, library), source(kRate, kChannels) {
    origin_ms = platform::now_ms();
    encoder.getAudioData = [this](uint8_t* buffer, int32_t bytes) {
      return source.Read(buffer, bytes);
    };
    encoder.clearAudioData = [this] { ++clears; };
    encoder.onThreadStart = [this] { ++thread_starts; };
    encoder.isReady = [this] { return ready.load(); };
    encoder.getSyncTime = [this] { return static_cast<uint64_t>(origin_ms.load()); };
    encoder.onPacket = [this](std::shared_ptr<FramePacket> packet) {
      EXPECT_GT(packet->size, 0);
      EXPECT_EQ(packet->pts, packet->dts);
      log.AddPacket(*packet, platform::now_ms() - origin_ms.load());
    };
    EncodeCommon::AudioEncoderParams params;
    params.bitrate_bps = 96000;
    params.sample_rate = kRate;
    params.channels = kChannels;
    params.capture_audio = capture_audio;
    params.use_aac_lc = true;
    encoder.SetParams(params);
  }
  ~Harness() { encoder.Stop(); }

  bool Start() { return encoder.InitAudioEncoder() && encoder.Start(); }

  EventLog log;
  EncodeCommon::AudioEncoder encoder;
  FakeSource source;
  std::atomic<int64_t> origin_ms{0};
  std::atomic<bool> ready{true};
  std::atomic<int> clears{0};
  std::atomic<int> thread_starts{0};
};

int64_t SequenceTimeMs(int32_t index) {
  return static_cast<int64_t>(index * 1000.0 * kFrameSize / kRate + 0.5);
}

// The number after `key` in a log line, e.g. "frames:" or "delta:".
double NumberAfter(const std::string& line, const std::string& key) {
  size_t at = line.find(key);
  if (at == std::string::npos) return std::nan("");
  return std::atof(line.c_str() + at + key.size());
}

TEST(AudioEncoder, SilentTrackWithoutCaptureIsPacedByTheClock) {
  Harness h(/*capture_audio=*/false);
  ASSERT_TRUE(h.Start());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const int64_t stop_called_ms = platform::now_ms() - h.origin_ms;
  ASSERT_TRUE(h.encoder.Stop());
  const int64_t stopped_ms = platform::now_ms() - h.origin_ms;

  EXPECT_EQ(h.thread_starts.load(), 1);
  EXPECT_EQ(h.source.calls.load(), 0);  // capture off: the source is never read
  std::vector<AudioEvent> packets = h.log.Packets();
  // About 43 frames a second (64 in 1.5 s); the first frame only fills the
  // encoder's delay.
  const int most = static_cast<int>(stopped_ms / kFrameMs) - 1;
  const int least = static_cast<int>(stop_called_ms / kFrameMs) - 1 - 3;
  EXPECT_LE(static_cast<int>(packets.size()), most);
  EXPECT_GE(static_cast<int>(packets.size()), least);
  EXPECT_GE(packets.size(), 55u);
  ASSERT_GE(packets.size(), 2u);

  // The first packet's number is the whole frames since the origin.
  EXPECT_NEAR(packets[0].index, packets[0].pts_ms / kFrameMs, 1.05);
  // Frame n (from 1) is read once n frames of time have passed; packet i
  // comes from frame i + 2. Never early, never far behind.
  double earliest = 1e9;
  double latest = -1e9;
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].index, packets[0].index + static_cast<int32_t>(i)) << "packet " << i;
    const double late_ms = static_cast<double>(packets[i].pts_ms) - (i + 2) * kFrameMs;
    earliest = std::min(earliest, late_ms);
    latest = std::max(latest, late_ms);
  }
  EXPECT_GT(earliest, -1.0);
  EXPECT_LT(latest, 150.0);
  EXPECT_EQ(h.log.CountLines("=====audio encode thread begin====="), 1);
  EXPECT_EQ(h.log.CountLines("=====audio encode thread end====="), 1);
}

TEST(AudioEncoder, CaptureFlushesTheSourceOnceBeforeTheFirstRead) {
  Harness h(/*capture_audio=*/true);
  h.source.SetMode(FakeSource::kPaced);
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(WaitFor([&] { return h.log.CountPackets() >= 3; }, 2000));
  ASSERT_TRUE(h.encoder.Stop());
  EXPECT_EQ(h.clears.load(), 1);
  EXPECT_EQ(h.log.CountLines("get audio data"), 1);
}

TEST(AudioEncoder, CaptureFlushesTheSourceAgainWhenAPauseEnds) {
  // What the host captured while encoding was held is stale: the first read
  // after the pause flushes the source again instead of encoding a backlog.
  Harness h(/*capture_audio=*/true);
  h.source.SetMode(FakeSource::kPaced);
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(WaitFor([&] { return h.log.CountPackets() >= 3; }, 2000));
  EXPECT_EQ(h.clears.load(), 1);
  h.ready = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(h.clears.load(), 1);
  const int before = h.log.CountPackets();
  h.ready = true;
  ASSERT_TRUE(WaitFor([&] { return h.log.CountPackets() >= before + 3; }, 2000));
  ASSERT_TRUE(h.encoder.Stop());
  EXPECT_EQ(h.clears.load(), 2);
}

TEST(AudioEncoder, AudioAheadOfTheClockIsDroppedFrameByFrame) {
  Harness h(/*capture_audio=*/true);
  h.source.SetMode(FakeSource::kAlways);  // far more audio than time
  ASSERT_TRUE(h.Start());
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(h.encoder.Stop());

  std::vector<AudioEvent> events = h.log.Snapshot();
  int drops = 0;
  for (const AudioEvent& e : events) {
    if (e.is_packet || e.text.find("drop frame!") == std::string::npos) continue;
    ++drops;
    EXPECT_LE(NumberAfter(e.text, "delta:"), -0.2) << e.text;
  }
  // Each dropped read sleeps 5 ms: most of the second goes to drops.
  EXPECT_GE(drops, 60);
  EXPECT_GT(h.source.delivered.load(), drops);

  // The timeline never gets more than 0.2 s (and the frame in hand) ahead.
  std::vector<AudioEvent> packets = h.log.Packets();
  double lead_ms = -1e9;
  for (const AudioEvent& p : packets) {
    lead_ms = std::max(lead_ms, p.index * kFrameMs - static_cast<double>(p.pts_ms));
  }
  EXPECT_LE(lead_ms, 200.0 + kFrameMs + 5);
  EXPECT_GE(lead_ms, 150.0);  // it did run ahead up to the limit
  // One second of clock plus the 0.2 s lead: about 52 frames.
  EXPECT_GE(packets.size(), 44u);
  EXPECT_LE(packets.size(), 56u);
}

TEST(AudioEncoder, AudioBehindTheClockWithRecentDataGetsSilencePackets) {
  Harness h(/*capture_audio=*/true);
  h.source.SetMode(FakeSource::kPaced);
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(WaitFor([&] { return h.log.CountPackets() >= 10; }, 2000));
  EXPECT_EQ(h.log.CountLines("====audio data is not sync!"), 0);

  // The clock jumps half a second ahead of the audio.
  h.origin_ms -= 500;
  ASSERT_TRUE(WaitFor([&] { return h.log.CountLines("====audio data is not sync! skip") > 0; },
                      2000));
  ASSERT_TRUE(h.encoder.Stop());

  std::vector<AudioEvent> events = h.log.Snapshot();
  size_t skip = 0;
  while (events[skip].is_packet ||
         events[skip].text.rfind("====audio data is not sync! skip frame!", 0) != 0) {
    ++skip;
  }
  const std::string& line = events[skip].text;
  EXPECT_EQ(events[skip].level, 3);
  EXPECT_GE(NumberAfter(line, "delta:"), 0.2) << line;
  const int k = static_cast<int>(NumberAfter(line, "frames:"));
  // 0.5 s is 21.5 frames, less what arrived before the read that saw the
  // jump (a few frames on a slow, instrumented build); at least the 0.2 s
  // that triggers the rule.
  EXPECT_GE(k, 10) << line;
  EXPECT_LE(k, 22) << line;
  ASSERT_GE(skip, static_cast<size_t>(k));

  // Exactly k - 1 packets were stamped behind the clock: the k - 1 events
  // right before the line, numbered on from the sequence and stamped from it.
  // Every other packet carries the clock's time.
  const size_t first = skip - static_cast<size_t>(k - 1);
  ASSERT_TRUE(events[first - 1].is_packet);
  int behind = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (!events[i].is_packet) continue;
    const bool inserted = i >= first && i < skip;
    const int64_t lag_ms = events[i].clock_ms - events[i].pts_ms;
    if (lag_ms > 10) ++behind;
    if (!inserted) {
      EXPECT_LE(lag_ms, 2) << "event " << i;
      continue;
    }
    EXPECT_EQ(events[i].index, events[first - 1].index + static_cast<int32_t>(i - first + 1));
    EXPECT_EQ(events[i].pts_ms, SequenceTimeMs(events[i].index));
  }
  EXPECT_EQ(behind, k - 1);
  // The timeline is back within a frame or two of the clock.
  EXPECT_LT(events[skip - 1].clock_ms - events[skip - 1].pts_ms, 100);
}

TEST(AudioEncoder, PauseStopsPacketsAndResumeLeavesThePauseOutOfTheTimestamps) {
  Harness h(/*capture_audio=*/false);
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(WaitFor([&] { return h.log.CountPackets() >= 15; }, 2000));

  h.ready = false;
  const int64_t pause_start = platform::now_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a read in flight ends
  const int during_start = h.log.CountPackets();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const int during_end = h.log.CountPackets();
  // Resume: the origin moves on by the paused time, as the stream clock does.
  h.origin_ms += platform::now_ms() - pause_start;
  h.ready = true;
  ASSERT_TRUE(WaitFor([&] { return h.log.CountPackets() >= during_end + 10; }, 2000));
  ASSERT_TRUE(h.encoder.Stop());

  EXPECT_EQ(during_end, during_start);
  std::vector<AudioEvent> packets = h.log.Packets();
  ASSERT_GT(packets.size(), static_cast<size_t>(during_end) + 1);
  const AudioEvent& before = packets[static_cast<size_t>(during_end) - 1];
  const AudioEvent& after = packets[static_cast<size_t>(during_end)];
  EXPECT_EQ(after.index, before.index + 1);
  EXPECT_GE(after.pts_ms, before.pts_ms);
  EXPECT_LT(after.pts_ms - before.pts_ms, 100);  // not the 620 ms of the pause
  // No burst to make up for the pause either.
  EXPECT_GE(packets.back().arrival_ms - after.arrival_ms, 8 * kFrameMs);
}

TEST(AudioEncoder, TwoSecondsWithoutDataFillWholeSecondsWithSilence) {
  Harness h(/*capture_audio=*/true);
  h.source.SetMode(FakeSource::kPaced);
  ASSERT_TRUE(h.Start());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // A pause longer than 2 s with the source gone quiet.
  h.source.SetMode(FakeSource::kSilent);
  h.ready = false;
  const int64_t pause_start = platform::now_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int frames_before = h.source.delivered.load();
  const int packets_before = h.log.CountPackets();
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  h.origin_ms += platform::now_ms() - pause_start;
  h.ready = true;

  // Nothing until the first whole second since the origin; then a burst.
  ASSERT_TRUE(WaitFor([&] { return h.log.CountLines("no audio data") > 0; }, 1500));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  h.source.SetMode(FakeSource::kPaced);
  ASSERT_TRUE(WaitFor([&] { return h.log.CountLines("get audio data") >= 2; }, 1000));
  ASSERT_TRUE(h.encoder.Stop());

  EXPECT_EQ(h.log.CountLines("no audio data"), 1);
  EXPECT_EQ(h.log.CountLines("get audio data"), 2);  // the first data, and its return

  std::vector<AudioEvent> events = h.log.Snapshot();
  size_t no_data = 0;
  while (events[no_data].is_packet || events[no_data].text != "no audio data") ++no_data;
  EXPECT_EQ(events[no_data].level, 3);
  int packets_between_pause_and_burst = 0;
  int burst = 0;
  int seen = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (!events[i].is_packet) {
      if (i > no_data && events[i].text == "get audio data") break;
      continue;
    }
    ++seen;
    if (i < no_data && seen > packets_before) ++packets_between_pause_and_burst;
    if (i > no_data) ++burst;
  }
  EXPECT_EQ(packets_between_pause_and_burst, 0);
  // One second of 16-bit stereo at 44100 Hz holds 43 whole 4096-byte frames;
  // the burst tops the frames read up to exactly that.
  EXPECT_EQ(burst, 43 - frames_before);
}

struct InitFailure {
  const char* what;
  const char* library;
  int sample_rate;
  std::string line;
};

void PrintTo(const InitFailure& c, std::ostream* os) { *os << c.what; }

class AudioEncoderInitFailure : public ::testing::TestWithParam<InitFailure> {};

TEST_P(AudioEncoderInitFailure, LogsOneLineAndStartsNoThread) {
  const InitFailure& c = GetParam();
  EventLog log;
  EncodeCommon::AudioEncoder encoder(&log, c.library);
  std::atomic<int> thread_starts{0};
  encoder.getAudioData = [](uint8_t*, int32_t) { return 0; };
  encoder.clearAudioData = [] {};
  encoder.onThreadStart = [&] { ++thread_starts; };
  encoder.isReady = [] { return true; };
  encoder.getSyncTime = [] { return uint64_t{0}; };
  encoder.onPacket = [](std::shared_ptr<FramePacket>) {};
  EncodeCommon::AudioEncoderParams params;
  params.sample_rate = c.sample_rate;
  params.channels = 2;
  params.capture_audio = true;
  encoder.SetParams(params);

  EXPECT_FALSE(encoder.InitAudioEncoder());
  EXPECT_FALSE(encoder.Start());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(thread_starts.load(), 0);
  EXPECT_TRUE(encoder.Stop());

  std::vector<AudioEvent> events = log.Snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, 4);
  EXPECT_EQ(events[0].text, c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioEncoderInitFailure,
    ::testing::Values(
        InitFailure{"missing_library", "CastvaultNoSuchLibrary.dll", kRate,
                    "EncodeCommon::AudioEncoder::InitAudioEncoder Load AudioNimbus64 failed."},
        // A library without the three entry points: the software D3D11 layer
        // that sits beside the test binary.
        InitFailure{"missing_entry_points", "castvault_d3d11.dll", kRate,
                    "Load AudioNimbus64 Failed: CreateEncoder = 0x00000000, DestroyEncoder = "
                    "0x00000000, EncodeFrame = 0x00000000"},
        InitFailure{"encoder_refused", EncodeCommon::AudioEncoder::kLibraryName, 1234,
                    "CreateEncoder Failed"}),
    [](const ::testing::TestParamInfo<InitFailure>& param_info) {
      return std::string(param_info.param.what);
    });

TEST(AudioEncoder, InitNeedsAllSixFunctionObjects) {
  EventLog log;
  EncodeCommon::AudioEncoder encoder(&log);
  encoder.getAudioData = [](uint8_t*, int32_t) { return 0; };
  encoder.clearAudioData = [] {};
  encoder.onThreadStart = [] {};
  encoder.isReady = [] { return true; };
  encoder.getSyncTime = [] { return uint64_t{0}; };
  // onPacket left empty.
  EncodeCommon::AudioEncoderParams params;
  params.sample_rate = kRate;
  params.channels = kChannels;
  encoder.SetParams(params);
  EXPECT_FALSE(encoder.InitAudioEncoder());
  EXPECT_TRUE(log.Snapshot().empty());
  encoder.onPacket = [](std::shared_ptr<FramePacket>) {};
  EXPECT_TRUE(encoder.InitAudioEncoder());
}

}  // namespace
