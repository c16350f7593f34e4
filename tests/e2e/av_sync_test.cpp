// Audio against pictures, judged from the content of the files: the host
// shows a white picture and sounds a 20 ms 1 kHz pip at the same instants of
// its own clock, every half second. In the files the pips are found by
// decoding the audio with ffmpeg (gaps in the timestamps filled, so that a
// sample's place is its time) and the white pictures by ffprobe's luma
// statistics per frame; each pip must lie within the tolerance of its
// picture. Also: AAC packets one frame (1024 samples) apart, audio and video
// lasting alike when the host's audio starts late or stops for a while.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Host.h"
#include "common/Probe.h"
#include "e2e/E2eSupport.h"

using namespace std::chrono_literals;
using e2e::Wide;
using testutil::Host;
using testutil::TempDir;

namespace {

constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr int kFps = 30;
constexpr int kFlashEvery = 15;  // half a second

// pts (s) of the first picture of every run of white pictures; *last_s
// receives the pts of the last picture.
std::vector<double> WhitePictures(const std::string& path, double* last_s = nullptr) {
  const std::string out = testutil::RunCommand(
      "ffprobe -v error -f lavfi -i " + testutil::Quote("movie=" + path + ",signalstats") +
      " -show_entries frame=pts_time:frame_tags=lavfi.signalstats.YAVG -of csv=p=0 2>/dev/null");
  std::vector<double> flashes;
  std::istringstream lines(out);
  std::string line;
  bool white_before = false;
  while (std::getline(lines, line)) {
    const size_t comma = line.find(',');
    const size_t last = line.rfind(',');
    if (comma == std::string::npos) continue;
    const double pts = std::atof(line.c_str());
    const double luma = std::atof(line.c_str() + last + 1);
    const bool white = luma > 200.0;
    if (last_s) *last_s = pts;
    if (white && !white_before) flashes.push_back(pts);
    white_before = white;
  }
  return flashes;
}

// Onsets (s) of the pips: the first sample above 0.2 of full scale, at least
// 200 ms after the previous onset. Time 0 is the file's start; gaps between
// packets are filled with silence.
std::vector<double> PipOnsets(const std::string& path) {
  const std::string pcm = testutil::RunCommand(
      "ffmpeg -nostdin -v error -i " + testutil::Quote(path) +
      " -map 0:a -af aresample=async=1:min_hard_comp=0.001:first_pts=0 -ac 1 -ar " +
      std::to_string(kRate) + " -f s16le - 2>/dev/null");
  std::vector<double> onsets;
  const size_t count = pcm.size() / 2;
  int64_t last = -10 * kRate;
  for (size_t i = 0; i < count; ++i) {
    int16_t sample;
    std::memcpy(&sample, pcm.data() + 2 * i, sizeof(sample));
    if (std::abs(static_cast<int>(sample)) < 6554) continue;
    if (static_cast<int64_t>(i) - last < kRate / 5) continue;
    last = static_cast<int64_t>(i);
    onsets.push_back(static_cast<double>(i) / kRate);
  }
  return onsets;
}

// pts of the audio packets, in the audio stream's time base.
std::vector<int64_t> AudioPacketPts(const std::string& path, std::string* time_base) {
  const std::string out = testutil::RunCommand(
      "ffprobe -v error -select_streams a -show_entries stream=time_base -show_entries "
      "packet=pts -of csv=p=0 " +
      testutil::Quote(path) + " 2>/dev/null");
  std::vector<int64_t> pts;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find('/') != std::string::npos) {
      *time_base = line;
    } else if (!line.empty()) {
      pts.push_back(std::atoll(line.c_str()));
    }
  }
  return pts;
}

struct SyncCheck {
  int pips = 0;          // pips found in the audio
  double worst_ms = 0;   // largest distance of a pip from its nearest white picture
};

SyncCheck CheckSync(const std::string& path, double tolerance_ms) {
  SCOPED_TRACE(path);
  double last_picture_s = 0;
  const std::vector<double> pictures = WhitePictures(path, &last_picture_s);
  std::vector<double> pips = PipOnsets(path);
  // A file's audio may run a little past its last picture (a clip's end, a
  // stop between a flash and its push): a pip in the last 0.1 s may have no
  // picture in the file.
  // Likewise at its start: the file's audio begins with the frame that holds
  // its first picture's time, so a pip sounding in the first 50 ms may have
  // begun before the file's first sample, and its onset cannot be located.
  pips.erase(std::remove_if(pips.begin(), pips.end(),
                            [&](double pip) { return pip > last_picture_s - 0.1 || pip < 0.05; }),
             pips.end());
  SyncCheck check;
  check.pips = static_cast<int>(pips.size());
  EXPECT_FALSE(pictures.empty());
  for (double pip : pips) {
    double nearest = 1e9;
    for (double picture : pictures) {
      if (std::abs(pip - picture) < std::abs(nearest)) nearest = pip - picture;
    }
    const double off_ms = nearest * 1000.0;
    check.worst_ms = std::max(check.worst_ms, std::abs(off_ms));
    EXPECT_LE(std::abs(off_ms), tolerance_ms) << "pip at " << pip << " s";
  }
  return check;
}

// Every audio packet one AAC frame after the previous one.
void ExpectOneFrameSteps(const std::string& path) {
  SCOPED_TRACE(path);
  std::string time_base;
  const std::vector<int64_t> pts = AudioPacketPts(path, &time_base);
  EXPECT_EQ(time_base, "1/" + std::to_string(kRate));
  ASSERT_GT(pts.size(), 40u);
  int odd = 0;
  for (size_t i = 1; i < pts.size(); ++i) {
    if (pts[i] - pts[i - 1] != 1024) {
      ++odd;
      ADD_FAILURE() << "packet " << i << " steps " << pts[i] - pts[i - 1];
      if (odd > 5) break;
    }
  }
}

void ExpectDurationsAlike(const std::string& path, double tolerance_s) {
  SCOPED_TRACE(path);
  const std::vector<testutil::StreamInfo> streams = testutil::ProbeStreams(path);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_NEAR(streams[0].duration, streams[1].duration, tolerance_s);
  EXPECT_GT(streams[0].duration, 1.0);
}

int RepairLines(const Host& host) {
  int n = 0;
  for (const std::string& line : host.log_lines()) {
    if (line.find("====m_AudioLastDts > out_pkt->dts====") != std::string::npos) ++n;
  }
  return n;
}

// Two threads that keep both cores busy while they live.
class BusyCores {
 public:
  explicit BusyCores(bool on) {
    if (!on) return;
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

enum class Flow {
  kRecordAndClip,  // a recording and a playback clip cut from the cache
  kPause,          // a recording paused for 0.8 s
  kLateStart,      // the host's audio starts 3 s after its pictures
  kGap,            // the host's audio stops for 3 s in the middle
};

struct SyncCase {
  const char* name;
  Flow flow;
  bool busy;
  double tolerance_ms;
  int least_pips;  // in the recording
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

const SyncCase kCases[] = {
    {"RecordAndClip", Flow::kRecordAndClip, false, 20.0, 5},
    {"RecordAndClipBusyCores", Flow::kRecordAndClip, true, 20.0, 5},
    {"Pause", Flow::kPause, false, 20.0, 4},
    {"PauseBusyCores", Flow::kPause, true, 20.0, 4},
    {"AudioStartsLate", Flow::kLateStart, false, 100.0, 2},
    {"AudioGap", Flow::kGap, false, 100.0, 4},
};

class AvSync : public ::testing::TestWithParam<SyncCase> {};

TEST_P(AvSync, PipsLieWithTheirPictures) {
  const SyncCase& c = GetParam();
  TempDir dir;
  Host host;
  testutil::EncodeSettings settings;
  settings.fps = kFps;
  settings.sample_rate = kRate;
  settings.channels = kChannels;
  settings.capture_audio = true;
  host.manager.StartEncodeCache(nullptr, nullptr, testutil::ConfigText(settings), nullptr);
  if (c.flow != Flow::kLateStart) host.StartPips(kRate, kChannels);
  testutil::PictureFormat format;
  format.fps = kFps;
  format.flash_every = kFlashEvery;
  BusyCores busy(c.busy);
  host.StartPictures(format);
  ASSERT_TRUE(host.WaitForEncodedPictures(kFps / 2, 20s)) << "no picture was encoded";

  const std::string record = dir.File("record.mp4");
  const std::string clip = dir.File("clip.mp4");
  ASSERT_EQ(host.manager.StartRecord(Wide(record)), 0);
  switch (c.flow) {
    case Flow::kRecordAndClip:
      std::this_thread::sleep_for(3500ms);
      host.manager.StartPlayback(Wide(clip), /*start_offset=*/-3000, /*end_offset=*/0);
      ASSERT_TRUE(host.WaitForFileDone(Wide(clip), 20s));
      break;
    case Flow::kPause:
      std::this_thread::sleep_for(1600ms);
      host.manager.PauseRecord();
      std::this_thread::sleep_for(800ms);
      host.manager.ResumeRecord();
      std::this_thread::sleep_for(1600ms);
      break;
    case Flow::kLateStart:
      std::this_thread::sleep_for(3000ms);
      host.StartPips(kRate, kChannels);
      std::this_thread::sleep_for(2000ms);
      break;
    case Flow::kGap:
      std::this_thread::sleep_for(1500ms);
      host.SetToneMuted(true);
      std::this_thread::sleep_for(3000ms);
      host.SetToneMuted(false);
      std::this_thread::sleep_for(1500ms);
      break;
  }
  host.manager.StopRecord();
  ASSERT_TRUE(host.WaitForFileDone(Wide(record), 20s));
  host.StopPictures();
  EXPECT_TRUE(host.errors().empty());
  EXPECT_GT(host.pips(), 0);

  const SyncCheck recorded = CheckSync(record, c.tolerance_ms);
  std::printf("[ measured ] %s: %d pips, worst %.1f ms from its picture\n", c.name, recorded.pips,
              recorded.worst_ms);
  EXPECT_EQ(RepairLines(host), 0);
  switch (c.flow) {
    case Flow::kRecordAndClip: {
      ExpectOneFrameSteps(record);
      const SyncCheck clipped = CheckSync(clip, c.tolerance_ms);
      EXPECT_GE(clipped.pips, 3);
      ExpectOneFrameSteps(clip);
      break;
    }
    case Flow::kPause:
      break;
    case Flow::kLateStart:
    case Flow::kGap:
      ExpectDurationsAlike(record, 0.25);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Flows, AvSync, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SyncCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
