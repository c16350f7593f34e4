// VideoTimestamps: picture times, packet times from the encoder's counters,
// and the repairs that keep them ordered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "video/VideoTimestamps.h"

namespace {

using castvault::VideoTimestamps;

struct LogLine {
  int level;
  std::string text;
};

void Collect(int level, const char* text, void* user) {
  static_cast<std::vector<LogLine>*>(user)->push_back(LogLine{level, text});
}

bool Logged(const std::vector<LogLine>& lines, int level, const std::string& text) {
  for (const LogLine& line : lines) {
    if (line.level == level && line.text == text) return true;
  }
  return false;
}

TEST(VideoTimestamps, PicturesOfTheSameMillisecondAreOneFrameApart) {
  std::vector<LogLine> lines;
  VideoTimestamps timestamps(&Collect, &lines);
  EXPECT_EQ(timestamps.AddPicture(/*stream_ms=*/500, 0, /*fps=*/30), 500);
  EXPECT_EQ(timestamps.AddPicture(/*stream_ms=*/500, 1, /*fps=*/30), 533);
  EXPECT_TRUE(Logged(lines, 3, "===LastTimeStamp >= VideoTimestamp==="));
  // A clock that went backwards advances from the last time, too.
  EXPECT_EQ(timestamps.AddPicture(/*stream_ms=*/100, 2, /*fps=*/30), 566);
  EXPECT_EQ(timestamps.AddPicture(/*stream_ms=*/600, 3, /*fps=*/30), 600);
  EXPECT_EQ(timestamps.AddPicture(/*stream_ms=*/600, 4, /*fps=*/0), 601);

  const int64_t expected[] = {500, 533, 566, 600, 601};
  for (int64_t want : expected) {
    const VideoTimestamps::PacketTimes times = timestamps.TakePacket(/*pts=*/7, /*dts=*/7);
    EXPECT_EQ(times.dts_ms, want);
    EXPECT_EQ(times.pts_ms, want);
  }
  EXPECT_EQ(timestamps.queued(), 0u);
}

TEST(VideoTimestamps, FirstPictureAfterAPauseComesAFrameAfterTheLastBeforeIt) {
  struct Case {
    const char* what;
    int64_t before_ms, after_ms;  // stream times of the pictures around the pause
    int64_t paused_total_after;   // paused total at the second picture
    int fps;
    int64_t expected_ms;
  };
  const Case cases[] = {
      // The stream clock stood still: 2 ms apart on it, a frame apart in the file.
      {"2 ms apart across a pause", 1000, 1002, 800, 30, 1033},
      {"at 25 fps", 1000, 1010, 800, 25, 1040},
      {"already a frame apart", 1000, 1040, 800, 30, 1040},
      // Without a pause pictures may come closer than a frame (jitter).
      {"2 ms apart without a pause", 1000, 1002, 300, 30, 1002},
  };
  for (const Case& c : cases) {
    std::vector<LogLine> lines;
    VideoTimestamps timestamps(&Collect, &lines);
    EXPECT_EQ(timestamps.AddPicture(c.before_ms, 0, c.fps, /*paused_total_ms=*/300), c.before_ms)
        << c.what;
    EXPECT_EQ(timestamps.AddPicture(c.after_ms, 1, c.fps, c.paused_total_after), c.expected_ms)
        << c.what;
    EXPECT_EQ(timestamps.TakePacket(0, 0).dts_ms, c.before_ms) << c.what;
    EXPECT_EQ(timestamps.TakePacket(1, 1).dts_ms, c.expected_ms) << c.what;
  }
}

TEST(VideoTimestamps, FirstPictureAtTheClockOriginMovesForward) {
  VideoTimestamps timestamps(nullptr, nullptr);
  EXPECT_EQ(timestamps.AddPicture(0, 0, 25), 40);
  const VideoTimestamps::PacketTimes times = timestamps.TakePacket(0, 0);
  EXPECT_EQ(times.dts_ms, 40);
}

TEST(VideoTimestamps, ReorderDistancePicksTheQueuedPictureAndIsClampedIntoTheQueue) {
  struct Case {
    const char* name;
    int64_t encoder_pts;
    int64_t encoder_dts;
    int64_t pts_ms;  // the queue holds 100, 200, 300
    bool mended;
  };
  const Case cases[] = {
      {"in order", 10, 10, 100, false},
      {"two behind", 12, 10, 300, false},
      {"one past the newest", 13, 10, 300, true},
      {"far past the newest", 1000, 0, 300, true},
      {"negative", 8, 10, 100, true},
  };
  for (const Case& c : cases) {
    std::vector<LogLine> lines;
    VideoTimestamps timestamps(&Collect, &lines);
    for (int i = 0; i < 3; ++i) timestamps.AddPicture(100 * (i + 1), i, 30);
    const VideoTimestamps::PacketTimes times = timestamps.TakePacket(c.encoder_pts, c.encoder_dts);
    EXPECT_EQ(times.pts_ms, c.pts_ms) << c.name;
    EXPECT_EQ(times.dts_ms, 100) << c.name;
    EXPECT_EQ(timestamps.queued(), 2u) << c.name;
    const bool logged = !lines.empty() && lines[0].level == 3 &&
                        lines[0].text.find("reorder distance") != std::string::npos;
    EXPECT_EQ(logged, c.mended) << c.name;
  }
}

TEST(VideoTimestamps, RepairsADtsNotAfterTheLastAndAPtsBehindTheDts) {
  std::vector<LogLine> lines;
  VideoTimestamps timestamps(&Collect, &lines);
  timestamps.AddPicture(100, 0, /*fps=*/1000);
  EXPECT_EQ(timestamps.TakePacket(0, 0).dts_ms, 100);
  // Two frames with no picture queued for them: each goes 1 ms later.
  EXPECT_EQ(timestamps.TakePacket(1, 1).dts_ms, 101);
  EXPECT_EQ(timestamps.TakePacket(2, 2).dts_ms, 102);
  EXPECT_FALSE(lines.empty());

  // The next picture gets 101, which is not after the last dts.
  lines.clear();
  EXPECT_EQ(timestamps.AddPicture(50, 1, /*fps=*/1000), 101);
  const VideoTimestamps::PacketTimes times = timestamps.TakePacket(3, 3);
  EXPECT_EQ(times.dts_ms, 103);
  EXPECT_EQ(times.pts_ms, 103);
  EXPECT_TRUE(Logged(lines, 3, "===m_LastDTS >= pkt->dts==="));
  EXPECT_TRUE(Logged(lines, 4, "pkt->dts > pkt->pts [pts:101,dts:103]"));
}

}  // namespace
