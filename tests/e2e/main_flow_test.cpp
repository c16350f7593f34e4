// The main flow as a host drives it: a recording with a tone, paused and
// resumed, a highlight extended by a second request and a playback clip, for
// several picture and audio formats. Every file is judged by ffprobe, a full
// decode and castvault-verify.
//
// Durations are judged against what the run measured: the longest time
// between two encoded pictures bounds how far the encoder trails the stream
// clock (x264 on two busy cores, or in a sanitizer build, does not keep real
// time). Under the sanitizers every picture is also a quarter of the size in
// each direction.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <thread>

#include "common/Host.h"
#include "common/Probe.h"
#include "e2e/E2eSupport.h"

using namespace std::chrono_literals;
using e2e::StreamTimeMs;
using e2e::Wide;
using testutil::Host;
using testutil::StreamInfo;
using testutil::TempDir;

namespace {

// How the decoded pictures are checked against what was pushed.
enum class Content {
  kBands,    // BGRA bands: the decoded picture repeats with the band period, scaled
  kStripes,  // I420 stripes: every row alike, so no row was read at a wrong stride
};

struct FlowCase {
  const char* name;
  int config_width;
  int config_height;
  int encoder_width;
  int encoder_height;
  int fps;
  int sample_rate;
  int channels;
  testutil::PictureFormat pictures;
  Content content;
};

testutil::PictureFormat Pictures(RawBufferType type, int width, int height, int fps,
                                 int row_padding = 0) {
  testutil::PictureFormat format;
  format.type = type;
  format.width = width;
  format.height = height;
  format.fps = fps;
  format.row_padding = row_padding;
  return format;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kShrink = 4;
#else
constexpr int kShrink = 1;
#endif

const FlowCase kFullSizeCases[] = {
    {"Bgra720p44100Stereo", 1280, 720, 1280, 720, 30, 44100, 2,
     Pictures(RAW_BUFFER_BGRA, 1280, 720, 30), Content::kBands},
    {"OddSizeI420PaddedStrides", 1279, 719, 1280, 720, 15, 44100, 2,
     Pictures(RAW_BUFFER_I420, 1279, 719, 15, /*row_padding=*/37), Content::kStripes},
    {"ScaledBgra48000Mono", 1280, 720, 1280, 720, 15, 48000, 1,
     Pictures(RAW_BUFFER_BGRA, 640, 360, 15), Content::kBands},
};

FlowCase Shrunk(FlowCase c) {
  c.config_width /= kShrink;
  c.config_height /= kShrink;
  c.encoder_width /= kShrink;
  c.encoder_height /= kShrink;
  c.pictures.width /= kShrink;
  c.pictures.height /= kShrink;
  return c;
}

const FlowCase kCases[] = {Shrunk(kFullSizeCases[0]), Shrunk(kFullSizeCases[1]),
                           Shrunk(kFullSizeCases[2])};

// Test names and failure messages show the case's name.
void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class MainFlow : public ::testing::TestWithParam<FlowCase> {};

// Streams in the order the files promise them, with the configured audio and
// the encoder's picture size; a clean decode; an intact signature chain.
void ExpectPlayableFile(const std::string& path, const FlowCase& c, StreamInfo* audio,
                        StreamInfo* video) {
  SCOPED_TRACE(path);
  std::vector<StreamInfo> streams = testutil::ProbeStreams(path);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].index, 0);
  EXPECT_EQ(streams[0].codec, "aac");
  EXPECT_EQ(streams[0].sample_rate, c.sample_rate);
  EXPECT_EQ(streams[0].channels, c.channels);
  EXPECT_EQ(streams[1].index, 1);
  EXPECT_EQ(streams[1].codec, "h264");
  EXPECT_EQ(streams[1].width, c.encoder_width);
  EXPECT_EQ(streams[1].height, c.encoder_height);
  std::string errors;
  EXPECT_TRUE(testutil::DecodesCleanly(path, &errors)) << errors;
  EXPECT_EQ(testutil::VerifyVerdict(path), "intact");
  *audio = streams[0];
  *video = streams[1];
}

// Mean absolute difference of the luma samples `dx` to the right and `dy`
// below each other, over the middle three quarters of the rows.
double MeanAbsoluteDifference(const std::vector<uint8_t>& luma, int width, int height, int dx,
                              int dy) {
  double sum = 0;
  int count = 0;
  for (int y = height / 8; y + dy < height * 7 / 8; y += 8) {
    const uint8_t* row = &luma[static_cast<size_t>(y) * width];
    const uint8_t* other = &luma[static_cast<size_t>(y + dy) * width];
    for (int x = 0; x + dx < width - 2; ++x) {
      sum += std::abs(row[x] - other[x + dx]);
      ++count;
    }
  }
  return count ? sum / count : 0;
}

void ExpectPicturesArrived(const std::string& path, const FlowCase& c) {
  const int width = c.encoder_width;
  const int height = c.encoder_height;
  std::vector<uint8_t> luma = e2e::DecodeLuma(path, /*index=*/8, width, height);
  ASSERT_FALSE(luma.empty()) << "no picture decoded from " << path;
  // The pattern repeats every 64 pushed pixels; a picture of another size is
  // scaled to the encoder's, and its period with it.
  const int period = 64 * width / c.pictures.width;
  EXPECT_LT(MeanAbsoluteDifference(luma, width, height, period, 0), 10.0);
  EXPECT_GT(MeanAbsoluteDifference(luma, width, height, period / 2, 0), 30.0);
  if (c.content == Content::kStripes) {
    // Rows read at a wrong stride would shear the stripes and bring in the
    // padding.
    EXPECT_LT(MeanAbsoluteDifference(luma, width, height, 0, 16), 6.0);
  }
}

TEST_P(MainFlow, RecordingWithPauseExtendedHighlightAndPlayback) {
  const FlowCase& c = GetParam();
  TempDir dir;
  Host host;
  RecordManager& manager = host.manager;
  manager.SetDiskWarningSpace(1);

  testutil::EncodeSettings settings;
  settings.width = c.config_width;
  settings.height = c.config_height;
  settings.fps = c.fps;
  settings.video_bitrate_bps = 4000000;
  settings.sample_rate = c.sample_rate;
  settings.channels = c.channels;
  settings.audio_bitrate_bps = 128000;
  settings.capture_audio = true;
  std::atomic<int> audio_started{0};
  manager.StartEncodeCache(nullptr, nullptr, testutil::ConfigText(settings),
                           [&](bool ok) { audio_started += ok ? 1 : 100; });
  EXPECT_EQ(audio_started.load(), 1);
  host.StartTone(c.sample_rate, c.channels);
  host.StartPictures(c.pictures);
  // Half a second of stream before the recording, so that a clip can start
  // between the stream's first key frame and the recording's.
  ASSERT_TRUE(host.WaitForEncodedPictures(c.fps / 2, 10s)) << "no picture was encoded";

  const std::string record = dir.File("record.mp4");
  const std::string highlight = dir.File("highlight.mp4");
  const std::string extension = dir.File("highlight-extension.mp4");
  const std::string playback = dir.File("playback.mp4");

  ASSERT_EQ(manager.StartRecord(Wide(record)), 0);
  // The recording starts with a key frame (an IDR is forced): the clips
  // below start there, their windows reaching back 250 ms before it, less
  // than the one second ("gopsize" = fps) to the stream's next key frame.
  const int64_t record_ms = StreamTimeMs(manager);
  std::this_thread::sleep_for(800ms);
  manager.PauseRecord();
  std::this_thread::sleep_for(600ms);
  manager.ResumeRecord();
  // From here to the end of the recording, every file's end is judged.
  e2e::EncodeGapMeter gaps(host);
  std::this_thread::sleep_for(500ms);

  // Offsets count from the newest cached picture, which is about now; the
  // clip's start goes 500 ms further back and then forward to a key frame.
  auto reach_back_to_record = [&] {
    return static_cast<int>(record_ms - 250 - StreamTimeMs(manager) + 500);
  };
  manager.StartHighlight(Wide(highlight), reach_back_to_record(), /*end_offset=*/1000,
                         /*exit_offset=*/1000);
  std::this_thread::sleep_for(500ms);
  // A second request while the first is written extends it to 1500 ms past
  // this moment; its own path is never written and is answered -10.
  const int64_t extension_ms = StreamTimeMs(manager);
  manager.StartHighlight(Wide(extension), reach_back_to_record(), /*end_offset=*/1500,
                         /*exit_offset=*/1500);
  std::this_thread::sleep_for(200ms);
  const int64_t playback_ms = StreamTimeMs(manager);
  manager.StartPlayback(Wide(playback), reach_back_to_record(), /*end_offset=*/0);

  ASSERT_TRUE(host.WaitForFileDone(Wide(playback), 10s));
  ASSERT_TRUE(host.WaitForFileDone(Wide(highlight), 10s));
  // Read before the stop, which sets the paused total back to 0.
  const int64_t stop_ms = StreamTimeMs(manager);
  const int length_ms = manager.StopRecord();
  // The longest time between two encoded pictures since the resume: at
  // least the configured interval, longer when the encoder could not keep up.
  const double interval_s = std::max(1.0 / c.fps, gaps.Stop());
  ASSERT_TRUE(host.WaitForFileDone(Wide(record), 10s));
  host.StopPictures();

  EXPECT_EQ(host.errors(), (std::vector<std::pair<std::wstring, int>>{{Wide(extension), -10}}));
  EXPECT_EQ(host.pictures_failed(), 0);
  EXPECT_GT(host.tone_samples_served(), 0);
  const std::vector<std::wstring> done = host.files_done();
  EXPECT_EQ(std::count(done.begin(), done.end(), Wide(highlight)), 1);
  EXPECT_EQ(std::count(done.begin(), done.end(), Wide(extension)), 0);
  EXPECT_FALSE(e2e::Exists(extension));
  // The stream clock stood still while paused: the length the host is told
  // and the stream time the recording covers agree.
  EXPECT_NEAR(length_ms, stop_ms - record_ms, 150);

  // Files end with the newest packet, which trails the pictures pushed by
  // the encoder's delay (x264's frame threads) and a picture interval: a file
  // is shorter than the stream time it covers by at most that much, at the
  // longest interval the run measured.
  const double lag_s = 5.0 * interval_s;
  SCOPED_TRACE(testing::Message() << "longest picture interval " << interval_s << " s");
  StreamInfo audio;
  StreamInfo video;
  {
    SCOPED_TRACE("recording");
    ExpectPlayableFile(record, c, &audio, &video);
    EXPECT_GT(video.duration, length_ms / 1000.0 - lag_s - 0.1);
    EXPECT_LT(video.duration, length_ms / 1000.0 + 0.1);
    // The audio runs to the stop; the video trails it by the encoder's lag.
    // Audio packets carry the time their samples were captured: the stop
    // also cuts off what was still on its way (the frame being captured and
    // the one the AAC library holds), so the audio may end two frames earlier.
    const double audio_path_s = 2.0 * 1024 / c.sample_rate;
    const double slack_s = std::max(0.15, lag_s);
    EXPECT_LT(audio.duration, video.duration + slack_s);
    EXPECT_GT(audio.duration, video.duration - slack_s - audio_path_s);
    EXPECT_GT(e2e::MeanVolumeDb(record), -30.0) << "the tone is missing";
    ExpectPicturesArrived(record, c);
  }
  // Clip offsets count from the newest cached picture, so clips trail as well.
  StreamInfo playback_video;
  {
    SCOPED_TRACE("playback");
    ExpectPlayableFile(playback, c, &audio, &playback_video);
    const double most = (playback_ms - record_ms) / 1000.0;
    EXPECT_GT(playback_video.duration, most - lag_s - 0.1);
    // Its first picture may be a key frame up to 250 ms before the recording
    // started (its window reaches back that far), the first picture after
    // the pause comes at least one interval after the last one before it,
    // and the last one counts its own interval. It ends with the newest
    // picture cached at the request, audio cached ahead of it included.
    EXPECT_LT(playback_video.duration, most + 0.25 + std::max(0.1, 3 * interval_s + 0.02));
  }
  {
    SCOPED_TRACE("highlight");
    ExpectPlayableFile(highlight, c, &audio, &video);
    // Both clips start at the recording's key frame; the highlight ends
    // 1500 ms past the extension, the playback at its request. The first
    // request alone would have ended it 1000 ms sooner.
    // Each end trails its request by the encoder's lag, which varies by
    // about a picture interval.
    EXPECT_NEAR(video.duration - playback_video.duration,
                (extension_ms + 1500 - playback_ms) / 1000.0,
                std::max(0.2, 0.1 + 2 * interval_s));
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, MainFlow, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FlowCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
