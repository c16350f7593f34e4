// The replay cache on its own: what it keeps, what it logs, and how the stop
// requests treat the two kinds of writers. Observed through Size() and
// CurPts() and the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/CacheTestSupport.h"
#include "cache/RecorderCacheList.h"
#include "mp4/Mp4MuxThread.h"
#include "common/Probe.h"
#include "platform/Platform.h"

using castvault::RecorderCacheList;
using namespace cachetest;

namespace {

constexpr int64_t kStepMs = 33;
constexpr int kVideoEntry = 0;
constexpr int kAudioEntry = 1;

struct Entry {
  int type;
  int64_t pts;
  int key;  // video only
};

// `count` video entries 33 ms apart from `first_pts`, the first a key frame.
std::vector<Entry> Videos(int64_t first_pts, int count) {
  std::vector<Entry> entries;
  for (int i = 0; i < count; ++i) entries.push_back({kVideoEntry, first_pts + kStepMs * i, i == 0});
  return entries;
}

std::vector<Entry> Join(std::vector<Entry> a, const std::vector<Entry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void Cache(RecorderCacheList& cache, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    if (e.type == kVideoEntry) {
      cache.cacheVideoFrame(e.key, MakePacket(e.pts, e.pts));
    } else {
      cache.cacheAudioFrame(MakePacket(e.pts, e.pts));
    }
  }
}

}  // namespace

TEST(RecorderCacheListTrim, KeepsEntriesByCountAndAge) {
  struct Case {
    const char* name;
    bool enabled;
    int64_t capacity_ms;
    std::vector<Entry> entries;
    size_t size;
    int64_t cur_pts;
  };
  const std::vector<Entry> audio_around = {{kAudioEntry, 900, -1}};
  const std::vector<Entry> audio_ahead = {{kAudioEntry, 5000, -1}, {kAudioEntry, 6000, -1}};
  // Audio every 23 ms from 0 to 437, no video at all.
  std::vector<Entry> audio_only;
  for (int i = 0; i < 20; ++i) audio_only.push_back({kAudioEntry, 23 * i, -1});
  const Case cases[] = {
      {"fewer than six entries stay whatever their age", true, 100,
       Join(Videos(1000, 4), {{kVideoEntry, 5000, 0}}), 5, 5000},
      // 1000..1231: the bound is 1231 - 198 = 1033, so 1000 goes and 1033 stays.
      {"an entry exactly the capacity old stays", true, 198, Videos(1000, 8), 7, 1231},
      {"an entry 1 ms older goes", true, 197, Videos(1000, 8), 6, 1231},
      // 5000 takes 900, 6000 takes 1000; the clock stays at the video's.
      {"audio ages the cache but does not move the clock", true, 100,
       Join(Join(audio_around, Videos(1000, 4)), audio_ahead), 5, 1099},
      // The newest audio (6000) still sets the bound: 1132 takes 1033.
      {"a later video frame trims against the newest audio", true, 100,
       Join(Join(Join(audio_around, Videos(1000, 4)), audio_ahead), {{kVideoEntry, 1132, 0}}), 5,
       1132},
      // Bound 437 - 200 = 237: 253..437 stay (9 entries).
      {"audio alone stays bounded", true, 200, audio_only, 9, 0},
      {"a disabled cache keeps nothing", false, 100, Videos(1000, 8), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog log;
    RecorderCacheList cache(&log);
    cache.SetEnabled(c.enabled);
    EXPECT_EQ(cache.IsEnabled(), c.enabled);
    cache.SetCapacityMs(c.capacity_ms);
    Cache(cache, c.entries);
    EXPECT_EQ(cache.Size(), c.size);
    EXPECT_EQ(cache.CurPts(), c.cur_pts);
  }
}

TEST(RecorderCacheListTrim, WritersCursorKeepsItsEntryAndTheOneBefore) {
  // Ten video frames (1000..1300) with one key frame. A playback writer whose
  // window holds just that key frame writes it and then waits on the next
  // entry for its exit time. Then the capacity shrinks to 100 ms and a frame
  // at 1666 makes every older entry stale.
  struct Case {
    const char* name;
    int key_index;  // -1: no writer; the cursor rests on the entry after it
    size_t size;
  };
  const Case cases[] = {
      {"no writer: trimmed until fewer than six are left", -1, 5},
      {"cursor at the second entry keeps the oldest", 0, 11},
      {"cursor at the third entry lets the oldest go", 1, 10},
      {"cursor at the sixth entry keeps the fifth", 4, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    TestLog log, mux_log;
    MuxHarness harness;
    RecorderCacheList cache(&log);
    cache.SetEnabled(true);
    cache.SetCapacityMs(100000);
    for (int i = 0; i < 10; ++i) cache.cacheVideoFrame(i == c.key_index, MakePacket(Pts(i), Pts(i)));
    const int64_t cur = Pts(9);
    ASSERT_EQ(cache.CurPts(), cur);
    const std::string file = dir.File("clip.mp4");
    if (c.key_index >= 0) {
      // endMs = cur + end + 1 = Pts(key) + 1: the key frame alone.
      const int64_t end_offset = Pts(c.key_index) - cur;
      cache.StartWriteThread(platform::Utf8ToWide(file), /*start_offset=*/-100000, end_offset,
                             /*extendable=*/false, /*exit_offset=*/100000, harness.mux,
                             MakeParams(&mux_log));
      EXPECT_EQ(log.Count("CacheList size=10 cur=1300 start=-99200 end=" +
                          std::to_string(Pts(c.key_index) + 1)),
                1);
      // The writer opens its file (the muxing thread logs the header), takes
      // its key frame at once and waits.
      EXPECT_TRUE(mux_log.WaitFor("[mp4] write mp4 header finish.", 5000));
      platform::SleepMs(100);
    }
    cache.SetCapacityMs(100);
    cache.cacheVideoFrame(0, MakePacket(Pts(20), Pts(20)));
    EXPECT_EQ(cache.Size(), c.size);

    // Stopping the writer keeps the history while caching runs; switching
    // caching off drops it.
    EXPECT_TRUE(cache.StopWirteThread(/*extendable=*/false));
    EXPECT_EQ(cache.Size(), c.size);
    cache.SetEnabled(false);
    EXPECT_EQ(cache.Size(), 0u);
    if (c.key_index >= 0) {
      EXPECT_TRUE(harness.WaitDone(file, 5000));
      EXPECT_EQ(harness.ErrorCount(), 0);
    }
  }
}

TEST(RecorderCacheListLog, FlagsNonPositiveTimestampsButCachesThePacket) {
  struct Case {
    int64_t pts;
    int64_t dts;
    const char* line;  // null: nothing logged
  };
  const Case cases[] = {
      {5, 5, nullptr},
      {0, 5, "RecorderCacheList::cacheVideoFrame dts and pts error:[dts:5 pts:0]"},
      {5, 0, "RecorderCacheList::cacheVideoFrame dts and pts error:[dts:0 pts:5]"},
      {-3, 7, "RecorderCacheList::cacheVideoFrame dts and pts error:[dts:7 pts:-3]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pts " << c.pts << " dts " << c.dts);
    TestLog log;
    RecorderCacheList cache(&log);
    cache.SetEnabled(true);
    cache.cacheVideoFrame(1, MakePacket(c.pts, c.dts));
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_EQ(cache.CurPts(), c.pts);
    if (c.line) {
      EXPECT_EQ(log.Count(c.line), 1);
      EXPECT_EQ(log.LineCount(), 1u);
    } else {
      EXPECT_EQ(log.LineCount(), 0u);
    }
  }
}

TEST(RecorderCacheListStop, EndsOnlyTheWritersOfItsKind) {
  testutil::TempDir dir;
  TestLog log, mux_log;
  MuxHarness harness;
  RecorderCacheList cache(&log);
  cache.SetEnabled(true);
  FeedVideo(cache, 0, 20);
  const std::string file = dir.File("playback.mp4");
  // A playback writer past its end (Pts(19) - 100 = 1533: frames 0..15
  // written), waiting for an exit time far ahead.
  cache.StartWriteThread(platform::Utf8ToWide(file), /*start_offset=*/-1000, /*end_offset=*/-600,
                         /*extendable=*/false, /*exit_offset=*/100000, harness.mux,
                         MakeParams(&mux_log));

  EXPECT_TRUE(cache.StopWirteThread(/*extendable=*/true));
  EXPECT_EQ(log.Count("RecorderCacheList::StopWirteThread Extendable 1 RecordToNow 1"), 1);
  EXPECT_EQ(log.Count("RecorderCacheList::StopWirteThread=====End====="), 1);
  EXPECT_EQ(cache.Size(), 20u) << "a playback writer is still running: the cache stays";
  EXPECT_EQ(harness.DoneCount(file), 0);

  EXPECT_TRUE(cache.StopWirteThread(/*extendable=*/false));
  EXPECT_EQ(log.Count("RecorderCacheList::StopWirteThread Extendable 0 RecordToNow 1"), 1);
  EXPECT_EQ(log.Count("RecorderCacheList::StopWirteThread=====End====="), 2);
  EXPECT_EQ(log.Count("===WriteFileThreadData WriteFileRun() Exit[" + file + "]==="), 1);
  EXPECT_EQ(cache.Size(), 20u) << "stopping the writers keeps the history while caching runs";
  EXPECT_TRUE(harness.WaitDone(file, 5000));
  cache.SetEnabled(false);
  EXPECT_EQ(cache.Size(), 0u) << "the history goes with caching";
  EXPECT_EQ(cache.CurPts(), 0);
}
