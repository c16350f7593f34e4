// Highlight and playback clips as a host asks for them: windows of the last
// seconds with the host's "gopsize", clips that overlap, a playback after a
// stopped highlight, a cache that only audio reaches, and a clip for which
// nothing cached has a key frame. Files are judged by ffprobe, a full decode
// and castvault-verify.
//
// Tolerances come from what the run measured (x264 may not keep real time in
// a sanitizer build or on busy cores): the mean interval between the pictures
// the host pushed sets the length of a GOP in time, the longest time between
// two encoded pictures the encoder's lag behind the stream clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/Host.h"
#include "common/Probe.h"
#include "e2e/E2eSupport.h"
#include "platform/Platform.h"

using namespace std::chrono_literals;
using e2e::StreamTimeMs;
using e2e::Wide;
using testutil::Host;
using testutil::TempDir;

namespace {

constexpr int kFps = 30;
constexpr int kGop = 30;  // pictures
constexpr int kSampleRate = 44100;
constexpr int kChannels = 2;
// The window of a clip reaches 500 ms before its start offset; it ends at
// its end offset from the request's moment, without a margin.
constexpr double kMarginsS = 0.5;
// Pictures an encoded packet trails the pushed picture by (x264's frame
// threads) plus the newest picture's own interval, generously.
constexpr int kLagPictures = 5;

std::string Config(int gop, int cache_ms, bool capture_audio) {
  std::string text = "{\"width\":320,\"height\":240,\"fps\":" + std::to_string(kFps) +
                     ",\"vbr\":600000,\"gopsize\":" + std::to_string(gop) +
                     ",\"spr\":" + std::to_string(kSampleRate) +
                     ",\"channels\":" + std::to_string(kChannels) +
                     ",\"abr\":96000,\"encmode\":0,\"capture_audio\":" +
                     (capture_audio ? "true" : "false");
  if (cache_ms > 0) text += ",\"VideoCacheMs\":" + std::to_string(cache_ms);
  return text + "}";
}

class Clips : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.manager.SetDiskWarningSpace(1);
    // The host's own log sink keeps no levels: this one does.
    host_.manager.m_logCallback = [this](int level, std::string text) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_.emplace_back(level, std::move(text));
    };
  }
  void TearDown() override {
    host_.StopPictures();
    host_.manager.StopEncodeCache();
    host_.manager.m_logCallback = nullptr;
  }

  // Starts the stream: pictures (and the tone, with audio) until the test
  // ends or stops them.
  void StartStream(int gop, int cache_ms = 0, bool audio = true) {
    host_.manager.StartEncodeCache(nullptr, nullptr, Config(gop, cache_ms, audio), nullptr);
    if (audio) host_.StartTone(kSampleRate, kChannels);
    host_.StartPictures(320, 240, kFps);
    ASSERT_TRUE(host_.WaitForEncodedPictures(1, 10s)) << "no picture was encoded";
    start_ = std::chrono::steady_clock::now();
    start_pushed_ = host_.pictures_pushed();
    gaps_ = std::make_unique<e2e::EncodeGapMeter>(host_);
  }

  // Ends the measurement (call right after the clip requests): the mean
  // interval between pushed pictures and the longest between two encoded
  // ones, each at least the configured interval.
  void Measure() {
    const double elapsed_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const int pushed = host_.pictures_pushed() - start_pushed_;
    mean_interval_s_ = std::max(1.0 / kFps, pushed > 0 ? elapsed_s / pushed : elapsed_s);
    longest_interval_s_ = std::max(1.0 / kFps, gaps_->Stop());
  }

  // Waits until the stream clock shows `ms`.
  void WaitForStreamTime(int64_t ms) {
    ASSERT_TRUE(e2e::WaitUntil([&] { return StreamTimeMs(host_.manager) >= ms; }, 30s));
  }

  int CountAtLevel(int level, const std::string& text) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return static_cast<int>(std::count(log_.begin(), log_.end(), std::make_pair(level, text)));
  }

  int DoneCount(const std::string& path) const {
    const std::vector<std::wstring> done = host_.files_done();
    return static_cast<int>(std::count(done.begin(), done.end(), Wide(path)));
  }

  // A complete clip: both streams, a clean decode, an intact signature chain,
  // reported done once. Returns the video duration in seconds (0 on failure).
  double ExpectCompleteClip(const std::string& path) {
    SCOPED_TRACE(path);
    EXPECT_EQ(DoneCount(path), 1);
    const std::vector<testutil::StreamInfo> streams = testutil::ProbeStreams(path);
    if (streams.size() != 2u) {
      ADD_FAILURE() << "streams: " << streams.size();
      return 0;
    }
    EXPECT_EQ(streams[0].codec, "aac");
    EXPECT_EQ(streams[1].codec, "h264");
    std::string errors;
    EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
    EXPECT_EQ(testutil::VerifyVerdict(path), "intact");
    return streams[1].duration;
  }

  // A clip asked for with `window_s` between its offsets holds video of that
  // length (with the margins) from the first key frame in it: at most one GOP
  // and the encoder's lag shorter.
  void ExpectLength(double duration_s, double window_s) {
    const double gop_s = kGop * mean_interval_s_;
    const double lag_s = kLagPictures * longest_interval_s_;
    EXPECT_LE(duration_s, window_s + kMarginsS + 0.15) << "longer than its window";
    EXPECT_GE(duration_s, window_s + kMarginsS - gop_s - lag_s - 0.1)
        << "more than a GOP short (GOP " << gop_s << " s, lag " << lag_s << " s)";
  }

  TempDir dir_;
  Host host_;
  std::chrono::steady_clock::time_point start_;
  int start_pushed_ = 0;
  std::unique_ptr<e2e::EncodeGapMeter> gaps_;
  double mean_interval_s_ = 1.0 / kFps;
  double longest_interval_s_ = 1.0 / kFps;
  std::mutex log_mutex_;
  std::vector<std::pair<int, std::string>> log_;  // guarded by log_mutex_
};

TEST_F(Clips, LastSecondsHoldVideoOfTheAskedLengthWithinOneGop) {
  ASSERT_NO_FATAL_FAILURE(StartStream(kGop));
  // Long enough that a clip reaching back to the stream's first key frame
  // would be far longer than asked.
  ASSERT_NO_FATAL_FAILURE(WaitForStreamTime(6500));
  const std::string highlight = dir_.File("highlight.mp4");
  const std::string playback = dir_.File("playback.mp4");
  host_.manager.StartHighlight(Wide(highlight), -3000, /*end_offset=*/0, /*exit_offset=*/0);
  host_.manager.StartPlayback(Wide(playback), -5000, /*end_offset=*/0);
  Measure();
  ASSERT_TRUE(host_.WaitForFileDone(Wide(highlight), 10s));
  ASSERT_TRUE(host_.WaitForFileDone(Wide(playback), 10s));
  EXPECT_TRUE(host_.errors().empty());
  {
    SCOPED_TRACE("highlight of the last 3 s");
    ExpectLength(ExpectCompleteClip(highlight), 3.0);
  }
  {
    SCOPED_TRACE("playback of the last 5 s");
    ExpectLength(ExpectCompleteClip(playback), 5.0);
  }
}

TEST_F(Clips, TwoOverlappingPlaybacksEachMakeACompleteFile) {
  ASSERT_NO_FATAL_FAILURE(StartStream(kGop));
  ASSERT_NO_FATAL_FAILURE(WaitForStreamTime(3500));
  const std::string first = dir_.File("first.mp4");
  const std::string second = dir_.File("second.mp4");
  host_.manager.StartPlayback(Wide(first), -3000, /*end_offset=*/1000);
  host_.manager.StartPlayback(Wide(second), -2000, /*end_offset=*/1000);
  Measure();
  ASSERT_TRUE(host_.WaitForFileDone(Wide(first), 10s));
  ASSERT_TRUE(host_.WaitForFileDone(Wide(second), 10s));
  EXPECT_TRUE(host_.errors().empty());
  {
    SCOPED_TRACE("first");
    ExpectLength(ExpectCompleteClip(first), 4.0);
  }
  {
    SCOPED_TRACE("second");
    ExpectLength(ExpectCompleteClip(second), 3.0);
  }
}

TEST_F(Clips, PlaybackAfterStopHighlightFindsItsSeconds) {
  ASSERT_NO_FATAL_FAILURE(StartStream(kGop));
  ASSERT_NO_FATAL_FAILURE(WaitForStreamTime(1500));
  const std::string highlight = dir_.File("highlight.mp4");
  const std::string playback = dir_.File("playback.mp4");
  host_.manager.StartHighlight(Wide(highlight), -1000, /*end_offset=*/60000, /*exit_offset=*/60000);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(host_.manager.StopHighlight());
  const int64_t stop_ms = StreamTimeMs(host_.manager);
  ASSERT_TRUE(host_.WaitForFileDone(Wide(highlight), 10s));
  ExpectCompleteClip(highlight);

  ASSERT_NO_FATAL_FAILURE(WaitForStreamTime(std::max<int64_t>(4500, stop_ms + 1000)));
  const int64_t playback_ms = StreamTimeMs(host_.manager);
  host_.manager.StartPlayback(Wide(playback), -4000, /*end_offset=*/0);
  Measure();
  ASSERT_TRUE(host_.WaitForFileDone(Wide(playback), 10s));
  EXPECT_TRUE(host_.errors().empty());
  const double duration_s = ExpectCompleteClip(playback);
  ExpectLength(duration_s, 4.0);
  // It reaches back before the stop: more than the time since then.
  EXPECT_GT(duration_s, (playback_ms - stop_ms) / 1000.0 + 0.2);
}

TEST_F(Clips, AudioOnlyCacheStaysBounded) {
  // A 1 s cache; then the host stops pushing pictures while the audio goes
  // on. The audio ages the cache: after 3 s nothing of the video is left, so
  // a highlight reaching back 10 s has no key frame to start from.
  ASSERT_NO_FATAL_FAILURE(StartStream(kGop, /*cache_ms=*/1000));
  ASSERT_NO_FATAL_FAILURE(WaitForStreamTime(1500));
  host_.StopPictures();
  const int64_t stopped_ms = StreamTimeMs(host_.manager);
  ASSERT_NO_FATAL_FAILURE(WaitForStreamTime(stopped_ms + 3000));
  ASSERT_GT(host_.tone_samples_served(), int64_t{kSampleRate} * 4) << "the audio stopped too";
  const std::string highlight = dir_.File("highlight.mp4");
  host_.manager.StartHighlight(Wide(highlight), -10000, /*end_offset=*/0, /*exit_offset=*/0);
  std::this_thread::sleep_for(200ms);
  // No more video comes: the stop ends the highlight's window now.
  EXPECT_TRUE(host_.manager.StopHighlight());
  ASSERT_TRUE(host_.WaitForError(-10, 5s));
  EXPECT_EQ(host_.errors(), (std::vector<std::pair<std::wstring, int>>{{Wide(highlight), -10}}));
  EXPECT_EQ(CountAtLevel(4, "RecorderCacheList no key frame for the clip, no file:" + highlight), 1);
  EXPECT_EQ(DoneCount(highlight), 0);
  EXPECT_FALSE(e2e::Exists(highlight));
}

TEST_F(Clips, AClipWithNothingKeyedReportsMinus10AndMakesNoFile) {
  // x264's own key-frame interval (250 pictures) and a 1.5 s cache: after
  // 3 s the stream's first key frame has aged out and no other has come.
  ASSERT_NO_FATAL_FAILURE(StartStream(/*gop=*/0, /*cache_ms=*/1500, /*audio=*/false));
  ASSERT_NO_FATAL_FAILURE(WaitForStreamTime(3000));
  const std::string playback = dir_.File("playback.mp4");
  host_.manager.StartPlayback(Wide(playback), -1000, /*end_offset=*/0);
  ASSERT_TRUE(host_.WaitForError(-10, 10s));
  EXPECT_EQ(host_.errors(), (std::vector<std::pair<std::wstring, int>>{{Wide(playback), -10}}));
  EXPECT_EQ(CountAtLevel(4, "RecorderCacheList no key frame for the clip, no file:" + playback), 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(DoneCount(playback), 0);
  EXPECT_FALSE(e2e::Exists(playback));
}

}  // namespace
