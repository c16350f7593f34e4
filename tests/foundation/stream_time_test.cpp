// Stream times are held in 64 bits: a recording made after weeks of caching
// keeps its frames and its audio. The timestamp repair line is throttled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/MakeFramePacket.h"
#include "mp4/VideoRecorder.h"
#include "video/VideoTimestamps.h"

namespace {

std::shared_ptr<FramePacket> PacketAt(int64_t pts) {
  std::shared_ptr<FramePacket> packet = MakeFramePacket(4);
  packet->pts = pts;
  packet->dts = pts;
  return packet;
}

struct Lines {
  std::vector<std::string> texts;
  static void Sink(int, const char* text, void* user) {
    static_cast<Lines*>(user)->texts.emplace_back(text);
  }
};

}  // namespace

TEST(StreamTime, RecorderKeepsEverythingPastThirtyTwoBits) {
  // 24.8 days and more on the stream clock, in ms.
  for (int64_t base : {int64_t{0}, int64_t{1} << 31, (int64_t{1} << 32) + 5, int64_t{1} << 40}) {
    SCOPED_TRACE(base);
    castvault::VideoRecorder recorder;
    std::shared_ptr<castvault::Mp4MuxThread> no_mux;
    EXPECT_EQ(recorder.WriteVideo(1, PacketAt(base + 100), no_mux), 0);
    EXPECT_EQ(recorder.WriteVideo(0, PacketAt(base + 133), no_mux), 0) << "non-key frame refused";
    EXPECT_EQ(recorder.WriteAudio(PacketAt(base + 120), no_mux), 0) << "audio refused";
    EXPECT_EQ(recorder.WriteAudio(PacketAt(base + 90), no_mux), -1) << "audio before the start";
  }
}

TEST(StreamTime, RepairLineIsLoggedFirstThenEvery300th) {
  Lines lines;
  castvault::VideoTimestamps timestamps(&Lines::Sink, &lines);
  timestamps.AddPicture(1000, 0, 30);
  timestamps.TakePacket(0, 0);
  // A burst: 1000 pictures all stamped at the same moment, each encoded.
  for (int i = 1; i <= 1000; ++i) {
    timestamps.AddPicture(1000, i, 30);
    timestamps.TakePacket(i, i);
  }
  std::vector<std::string> expected;
  for (int n : {1, 301, 601, 901}) {
    expected.push_back("===LastTimeStamp >= VideoTimestamp=== (" + std::to_string(n) +
                       " pictures so far)");
  }
  EXPECT_EQ(lines.texts, expected);
}
