// VideoTimestamps: picture times, packet times from the encoder's counters,
// and the repairs that keep them ordered.
#include <gtest/gtest.h>

#include <set>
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
  EXPECT_TRUE(Logged(lines, 3, "===LastTimeStamp >= VideoTimestamp=== (1 pictures so far)"));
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

// An encoder with B-frames names the picture of every frame it gives back;
// the frames come out in decode order, a reference ahead of the B-frames
// that lean on it.
TEST(VideoTimestamps, ReorderedFramesTakeTheirPicturesTimesAndDelayedDecodeTimes) {
  struct Case {
    const char* name;
    int depth;
    int fps;
    std::vector<int64_t> output;  // picture number of each frame, in output order
  };
  const Case cases[] = {
      {"one B-frame between references", 1, 30, {0, 2, 1, 4, 3, 6, 5, 8, 7, 9}},
      {"the same at 25 fps", 1, 25, {0, 2, 1, 4, 3, 6, 5, 8, 7, 9}},
      {"a forced key frame ends a run", 1, 30, {0, 2, 1, 3, 4, 6, 5, 8, 7, 9}},
      {"a pyramid of three B-frames", 2, 30, {0, 4, 2, 1, 3, 8, 6, 5, 7, 9}},
      {"frames in order within the depth", 2, 30, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LogLine> lines;
    VideoTimestamps timestamps(&Collect, &lines);
    timestamps.SetReorderDepth(c.depth);
    EXPECT_EQ(timestamps.reorder_depth(), c.depth);
    // Pictures a frame interval apart with some jitter, as the clock reads them.
    const int interval = 1000 / c.fps;
    const int64_t jitter[] = {0, 3, -2};
    std::vector<int64_t> times;
    for (int64_t i = 0; i < static_cast<int64_t>(c.output.size()); ++i) {
      times.push_back(1000 + i * interval + jitter[i % 3]);
    }
    // The encoder holds a few pictures before the first frame comes out, and
    // a frame only comes out once its picture went in.
    const size_t lag = 4;
    std::vector<VideoTimestamps::PacketTimes> packets;
    for (size_t i = 0; i < times.size(); ++i) {
      EXPECT_EQ(timestamps.AddPicture(times[i], static_cast<int64_t>(i), c.fps), times[i]);
      while (packets.size() + lag <= i) {
        const int64_t k = static_cast<int64_t>(packets.size());
        packets.push_back(timestamps.TakePacket(c.output[static_cast<size_t>(k)], k));
      }
    }
    while (packets.size() < c.output.size()) {
      const int64_t k = static_cast<int64_t>(packets.size());
      packets.push_back(timestamps.TakePacket(c.output[static_cast<size_t>(k)], k));
    }
    EXPECT_EQ(timestamps.queued(), 0u);
    EXPECT_TRUE(lines.empty()) << lines.front().text;

    std::set<int64_t> shown;
    for (size_t k = 0; k < packets.size(); ++k) {
      SCOPED_TRACE(k);
      const VideoTimestamps::PacketTimes& p = packets[k];
      // The time of the very picture the frame shows.
      EXPECT_EQ(p.pts_ms, times[static_cast<size_t>(c.output[k])]);
      EXPECT_TRUE(shown.insert(p.pts_ms).second) << "pts repeated";
      EXPECT_LE(p.dts_ms, p.pts_ms);
      if (k > 0) {
        EXPECT_GT(p.dts_ms, packets[k - 1].dts_ms);
      }
      // Decode times: the presentation times, `depth` frames behind.
      const int64_t rank = static_cast<int64_t>(k) - c.depth;
      const int64_t want = rank >= 0 ? times[static_cast<size_t>(rank)]
                                     : times[0] + rank * interval;
      EXPECT_EQ(p.dts_ms, want);
    }
    EXPECT_EQ(shown.size(), times.size());
  }
}

TEST(VideoTimestamps, ReorderedFrameNamingNoWaitingPictureTakesTheOldestWaiting) {
  struct Case {
    const char* name;
    int64_t second_number;  // picture number of the second frame out
  };
  const Case cases[] = {
      {"its picture came out already", 0},
      {"a picture not handed in", 7},
      {"a negative number", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LogLine> lines;
    VideoTimestamps timestamps(&Collect, &lines);
    timestamps.SetReorderDepth(1);
    for (int i = 0; i < 3; ++i) timestamps.AddPicture(100 * (i + 1), i, 30);
    EXPECT_EQ(timestamps.TakePacket(0, 0).pts_ms, 100);
    const VideoTimestamps::PacketTimes second = timestamps.TakePacket(c.second_number, 1);
    EXPECT_EQ(second.pts_ms, 200);
    EXPECT_EQ(second.dts_ms, 100);
    bool logged = false;
    for (const LogLine& line : lines) {
      logged = logged || (line.level == 3 && line.text.find("no waiting picture") !=
                                                 std::string::npos);
    }
    EXPECT_TRUE(logged);
    // The next frame names the last picture and follows in order.
    const VideoTimestamps::PacketTimes third = timestamps.TakePacket(2, 2);
    EXPECT_EQ(third.pts_ms, 300);
    EXPECT_EQ(third.dts_ms, 200);
    EXPECT_EQ(timestamps.queued(), 0u);
  }
}

}  // namespace
