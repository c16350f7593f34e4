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

// The ms time of frame `index` of a timeline from 0, rounded.
int64_t SequenceTimeMs(int32_t index) {
  return static_cast<int64_t>(std::floor(index * 1000.0 * kFrameSize / kRate + 0.5));
}

// Every step between consecutive packets is exactly one frame, except those
// listed (returned: the indices i whose step packets[i-1] -> packets[i] is not).
std::vector<size_t> StepsThatAreNotOneFrame(const std::vector<AudioEvent>& packets) {
  std::vector<size_t> odd;
  for (size_t i = 1; i < packets.size(); ++i) {
    if (packets[i].pts_samples - packets[i - 1].pts_samples != kFrameSize) odd.push_back(i);
  }
  return odd;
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
  // Frame n lies at n frames from the origin; the library gives its packet
  // back one frame later and the first packet covers its start-up delay, so
  // packet i stands for the frame before frame i: exactly one frame apart.
  // Frame n is read once n + 1 frames of time have passed and packet i comes
  // out with frame i + 1: never early, never far behind.
  double earliest = 1e9;
  double latest = -1e9;
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].index, packets[0].index + static_cast<int32_t>(i)) << "packet " << i;
    EXPECT_EQ(packets[i].pts_samples, (static_cast<int64_t>(i) - 1) * kFrameSize) << "packet " << i;
    EXPECT_EQ(packets[i].pts_ms, SequenceTimeMs(static_cast<int32_t>(i) - 1)) << "packet " << i;
    const double late_ms = static_cast<double>(packets[i].clock_ms) - (i + 2) * kFrameMs;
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

  // The timeline never gets more than 0.2 s ahead of the clock: a frame is
  // taken only while its slot is less than 0.2 s ahead, and its packet
  // carries the time one frame earlier (the library's delay).
  std::vector<AudioEvent> packets = h.log.Packets();
  double lead_ms = -1e9;
  for (const AudioEvent& p : packets) {
    lead_ms = std::max(lead_ms, static_cast<double>(p.pts_ms - p.clock_ms));
  }
  EXPECT_LE(lead_ms, 200.0 - kFrameMs + 2);
  EXPECT_GE(lead_ms, 150.0 - kFrameMs);  // it did run ahead up to the limit
  // Dropping frees a slot for the next frame: no step is other than a frame.
  EXPECT_TRUE(StepsThatAreNotOneFrame(packets).empty());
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

  // The source stalls for 600 ms, then delivers again in real time.
  h.source.SetMode(FakeSource::kSilent);
  ASSERT_TRUE(WaitFor([&] { return h.log.CountLines("====audio data is not sync! skip") > 0; },
                      2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const int64_t back_ms = h.source.SetMode(FakeSource::kPaced) - h.origin_ms;
  const int before_back = h.log.CountPackets();
  ASSERT_TRUE(WaitFor([&] { return h.log.CountPackets() >= before_back + 10; }, 2000));
  ASSERT_TRUE(h.encoder.Stop());
  const int64_t empty_read_ms = h.source.EmptyReadBeforeFirstDelivery() - h.origin_ms;

  std::vector<AudioEvent> events = h.log.Snapshot();
  int inserted = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const std::string& line = events[i].text;
    if (events[i].is_packet || line.rfind("====audio data is not sync! skip frame!", 0) != 0) {
      continue;
    }
    EXPECT_EQ(events[i].level, 3);
    // The rule runs once the clock is 0.2 s ahead of the timeline, and
    // inserts one frame less than the whole frames in that distance, as
    // packets right before its line.
    EXPECT_GE(NumberAfter(line, "delta:"), 0.2) << line;
    const int k = static_cast<int>(NumberAfter(line, "frames:"));
    EXPECT_GE(k, 8) << line;
    EXPECT_LE(k, 14) << line;
    for (size_t j = i - static_cast<size_t>(k - 1); j < i; ++j) {
      EXPECT_TRUE(events[j].is_packet) << "event " << j << " before " << line;
    }
    inserted += k - 1;
  }
  EXPECT_GE(inserted, 16);  // 600 ms less the 0.2 s before the first insertion

  // Real and silent frames follow each other by exactly a frame, the data
  // that comes back within 2 s included; the timeline stays within the
  // thresholds of the clock. A correction hands its silent frames out at
  // once, the oldest as far behind as the read that found the distance came
  // late: the newest packet of each instant shows where the timeline stands.
  std::vector<AudioEvent> packets = h.log.Packets();
  EXPECT_TRUE(StepsThatAreNotOneFrame(packets).empty());
  for (size_t i = 0; i < packets.size(); ++i) {
    if (i + 1 < packets.size() && packets[i + 1].clock_ms - packets[i].clock_ms < kFrameMs / 2) {
      continue;
    }
    const AudioEvent& p = packets[i];
    EXPECT_LT(static_cast<double>(p.clock_ms - p.pts_ms), 200.0 + 3 * kFrameMs) << p.index;
  }
  EXPECT_GT(back_ms, 0);
  EXPECT_GT(empty_read_ms, 0);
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
  ASSERT_TRUE(WaitFor([&] { return h.log.CountPackets() >= during_end + 20; }, 3000));
  ASSERT_TRUE(h.encoder.Stop());

  EXPECT_EQ(during_end, during_start);
  std::vector<AudioEvent> packets = h.log.Packets();
  ASSERT_GT(packets.size(), static_cast<size_t>(during_end) + 1);
  const AudioEvent& before = packets[static_cast<size_t>(during_end) - 1];
  const AudioEvent& after = packets[static_cast<size_t>(during_end)];
  EXPECT_EQ(after.index, before.index + 1);
  EXPECT_GE(after.pts_ms, before.pts_ms);
  EXPECT_LT(after.pts_ms - before.pts_ms, 100);  // not the 620 ms of the pause
  // No burst to make up for the pause either: that would bring the pause's
  // 27 frames at once. The 20 packets after it come at the clock's pace,
  // give or take the late reads of a busy machine.
  EXPECT_GE(packets.back().arrival_ms - after.arrival_ms, 12 * kFrameMs);
}

TEST(AudioEncoder, NoDataYetFillsWholeSecondsThenDataLiesAtItsCaptureTime) {
  Harness h(/*capture_audio=*/true);
  ASSERT_TRUE(h.Start());  // the source has nothing yet

  // Nothing until the first whole second since the origin; then a burst.
  ASSERT_TRUE(WaitFor([&] { return h.log.CountPackets() >= 42; }, 2500));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const int64_t data_ms = h.source.SetMode(FakeSource::kPaced) - h.origin_ms;
  ASSERT_TRUE(WaitFor([&] { return h.log.CountLines("get audio data") >= 1; }, 1000));
  const int before_data = h.log.CountPackets();
  ASSERT_TRUE(WaitFor([&] { return h.log.CountPackets() >= before_data + 10; }, 2000));
  ASSERT_TRUE(h.encoder.Stop());
  const int64_t empty_read_ms = h.source.EmptyReadBeforeFirstDelivery() - h.origin_ms;

  // Before any data the "no audio data" state holds from the start: its line
  // is only for data that stops.
  EXPECT_EQ(h.log.CountLines("no audio data"), 0);
  EXPECT_EQ(h.log.CountLines("get audio data"), 1);
  std::vector<AudioEvent> events = h.log.Snapshot();

  // The burst: 43 frames from the origin fill the first second (44032 of its
  // 44100 samples), each counted once; their packets (less the one the
  // library still holds) came out after that second, stamped one frame
  // apart from the start-up delay's packet on.
  std::vector<AudioEvent> burst;
  for (size_t i = 0; i < events.size(); ++i) {
    if (!events[i].is_packet && events[i].text == "get audio data") break;
    if (events[i].is_packet) burst.push_back(events[i]);
  }
  ASSERT_EQ(burst.size(), 42u);
  for (size_t i = 0; i < burst.size(); ++i) {
    EXPECT_EQ(burst[i].pts_samples, (static_cast<int64_t>(i) - 1) * kFrameSize) << i;
    EXPECT_GE(burst[i].clock_ms, 1000) << i;
  }

  // The data then lies at its capture time, silence up to it.
  std::vector<AudioEvent> packets = h.log.Packets();
  const std::vector<size_t> odd = StepsThatAreNotOneFrame(packets);
  ASSERT_EQ(odd.size(), 1u);
  const AudioEvent& back = packets[odd[0]];
  EXPECT_GT(odd[0], burst.size());
  const double captured_ms = static_cast<double>(data_ms) - kFrameMs;
  EXPECT_GE(static_cast<double>(back.pts_ms), captured_ms - (data_ms - empty_read_ms) - 2);
  EXPECT_LE(static_cast<double>(back.pts_ms), captured_ms + 2);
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
