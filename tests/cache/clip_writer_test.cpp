// Clips cut from the replay cache, judged by ffprobe and a full decode: where
// they start and end, how a highlight grows and stops, two caches side by
// side, and a cache torn down under a running writer.
//
// The cache is fed frames of a real H.264 stream at 30 frame/s with a key
// frame every 10 (frame i: pts 1000 + i * 1000 / 30), several times faster
// than real time. With 100 frames cached, m_curPts is Pts(99) = 4300 and a
// 2000 ms cache keeps frames 39..99.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/CacheTestSupport.h"
#include "Mp4RecordParams.h"
#include "cache/RecorderCacheList.h"
#include "mp4/Mp4MuxThread.h"
#include "common/Probe.h"
#include "platform/Platform.h"

using castvault::RecorderCacheList;
using namespace cachetest;

namespace {

constexpr int kCached = 100;           // frames cached before the clip starts
constexpr int64_t kCapacityMs = 2000;  // keeps frames 39..99 of them
constexpr int64_t kFeedIntervalMs = 4;
constexpr int kMaxFrames = 400;        // feeding gives up here
constexpr int64_t kDoneTimeoutMs = 10000;

std::wstring Wide(const std::string& s) { return platform::Utf8ToWide(s); }

class ClipWriter : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(FreshCache(&log_)); }
  void TearDown() override { cache_.reset(); }

  // A new cache holding frames 0..99 (39..99 kept).
  void FreshCache(TestLog* log) {
    cache_ = std::make_unique<RecorderCacheList>(log);
    cache_->SetEnabled(true);
    cache_->SetCapacityMs(kCapacityMs);
    FeedVideo(*cache_, 0, kCached);
    ASSERT_EQ(cache_->CurPts(), Pts(kCached - 1));
    ASSERT_EQ(cache_->Size(), static_cast<size_t>(kCached - 39));
  }

  // Feeds frames from `next` on, one every kFeedIntervalMs, until the file is
  // done; returns the index of the next frame.
  int FeedUntilDone(int next, const std::string& file) {
    while (harness_.DoneCount(file) == 0 && next < kMaxFrames) {
      FeedVideo(*cache_, next, next + 1);
      ++next;
      platform::SleepMs(kFeedIntervalMs);
    }
    return next;
  }

  // A complete, cleanly decoding file with exactly the frames [first, last].
  static void ExpectFrames(const std::string& file, int first, int last) {
    EXPECT_EQ(VideoFrameCount(file), last - first + 1) << "frames " << first << ".." << last;
    std::string errors;
    EXPECT_TRUE(testutil::DecodesCleanly(file, &errors)) << errors;
  }

  testutil::TempDir dir_;
  TestLog log_;
  TestLog mux_log_;
  std::shared_ptr<castvault::Mp4RecordParams> params_ = MakeParams(&mux_log_);
  MuxHarness harness_;  // outlives the cache: its destructor waits for the writers
  std::unique_ptr<RecorderCacheList> cache_;
};

TEST_F(ClipWriter, StartsAtTheFirstKeyFrameAtOrAfterItsStart) {
  struct Case {
    const char* name;
    int64_t start_offset;
    int64_t end_offset;
    int first;  // frames of the file
    int last;
  };
  // end: Pts(99) + end_offset + 1 (exclusive): the picture of the request's
  // moment is the last. start: Pts(99) + start_offset - 500.
  const Case cases[] = {
      {"start before the oldest entry: the oldest key frame", -10000, 0, 40, 99},
      {"start inside the cache: the next key frame", -300, 0, 80, 99},
      {"start ahead: waits for a late enough key frame", 1000, 2000, 120, 159},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(FreshCache(&log_));
    const std::string file = dir_.File(std::string("clip") + std::to_string(&c - cases) + ".mp4");
    cache_->StartWriteThread(Wide(file), c.start_offset, c.end_offset, /*extendable=*/false,
                             /*exit_offset=*/c.end_offset, harness_.mux, params_);
    FeedUntilDone(kCached, file);
    ASSERT_TRUE(harness_.WaitDone(file, kDoneTimeoutMs));
    ExpectFrames(file, c.first, c.last);
  }
}

TEST_F(ClipWriter, AudioAheadOfTheVideoDoesNotCutTheLastPictures) {
  // The encoder hands a picture over later than the audio of its moment:
  // here each frame comes after the audio 100 ms past it. A playback of the
  // last second still ends with the newest frame (99), though audio past its
  // end was cached before frames 97..99.
  TestLog log;
  RecorderCacheList cache(&log);
  cache.SetEnabled(true);
  cache.SetCapacityMs(kCapacityMs);
  auto feed = [&cache](int from, int to) {
    for (int i = from; i < to; ++i) {
      cache.cacheAudioFrame(MakePacket(Pts(i) + 100, Pts(i) + 100));
      FeedVideo(cache, i, i + 1);
    }
  };
  feed(0, kCached);
  const std::string file = dir_.File("lagging.mp4");
  // From the key frame at or after 4300 - 1000 - 500 (60) to Pts(99).
  cache.StartWriteThread(Wide(file), -1000, 0, /*extendable=*/false, /*exit_offset=*/0,
                         harness_.mux, params_);
  for (int next = kCached; harness_.DoneCount(file) == 0 && next < kMaxFrames; ++next) {
    feed(next, next + 1);
    platform::SleepMs(kFeedIntervalMs);
  }
  ASSERT_TRUE(harness_.WaitDone(file, kDoneTimeoutMs));
  EXPECT_EQ(VideoFrameCount(file), 40) << "frames 60..99";
}

TEST_F(ClipWriter, SecondHighlightExtendsTheRunningClip) {
  const std::string first = dir_.File("first.mp4");
  const std::string second = dir_.File("second.mp4");
  // Frames from 60 (start 2800); end 4601, exit 4600.
  cache_->StartHighlight(Wide(first), -1000, 300, 300, harness_.mux, params_);
  FeedVideo(*cache_, kCached, 106);  // m_curPts 4500: the exit is not reached
  // End and exit move to 4500 + 1000 = 5500, the picture at 5500 included:
  // frames up to 135 (the first request alone ends at 108).
  cache_->StartHighlight(Wide(second), -1000, 1000, 1000, harness_.mux, params_);
  FeedUntilDone(106, first);
  ASSERT_TRUE(harness_.WaitDone(first, kDoneTimeoutMs));

  ExpectFrames(first, 60, 135);
  EXPECT_NEAR(VideoDuration(first), 76.0 / kFps, 0.05) << "the clip grew to the new end";
  EXPECT_FALSE(FileExists(second));
  EXPECT_EQ(harness_.DoneCount(second), 0);
  EXPECT_EQ(log_.Count("===In WriteFileThread===[" + first + "]"), 1);
  EXPECT_EQ(log_.Count("===In WriteFileThread===[" + second + "]"), 0);
}

TEST_F(ClipWriter, StopHighlightCutsAtTheNewestPacket) {
  const std::string file = dir_.File("highlight.mp4");
  cache_->StartHighlight(Wide(file), -1000, 60000, 60000, harness_.mux, params_);
  FeedVideo(*cache_, kCached, 131);  // m_curPts = Pts(130) = 5333
  // The stop request is logged in the locked section that cuts the writer, so
  // frames fed after the line are cached after the cut (end = Pts(130) - 1).
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    if (!log_.WaitFor("RecorderCacheList::StopWirteThread Extendable 1 RecordToNow 1", 5000)) return;
    for (int i = 131; feeding && i < kMaxFrames; ++i) {
      FeedVideo(*cache_, i, i + 1);
      platform::SleepMs(kFeedIntervalMs);
    }
  });
  EXPECT_TRUE(cache_->StopWirteThread(/*extendable=*/true));
  feeding = false;
  feeder.join();
  EXPECT_EQ(log_.Count("RecorderCacheList::StopWirteThread=====End====="), 1);
  ASSERT_TRUE(harness_.WaitDone(file, kDoneTimeoutMs));
  ExpectFrames(file, 60, 129);
}

TEST_F(ClipWriter, AWindowWithoutAKeyFrameStartsAtTheKeyFrameBeforeIt) {
  // Key frames are Pts(90) = 4000, Pts(100) = 4333, Pts(110) = 4666.
  struct Case {
    const char* name;
    int64_t start_offset;
    int64_t end_offset;
    int first;  // frames of the file
    int last;
  };
  const Case cases[] = {
      // [4010, 4290): already passed when asked.
      {"a past window between two key frames", 210, -11, 90, 98},
      // [4400, 4600): passes once frame 108 (4600) is cached.
      {"a window ahead between two key frames", 600, 299, 100, 107},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(FreshCache(&log_));
    const std::string file = dir_.File(std::string("between") + std::to_string(&c - cases) + ".mp4");
    cache_->StartWriteThread(Wide(file), c.start_offset, c.end_offset, /*extendable=*/false,
                             /*exit_offset=*/c.end_offset, harness_.mux, params_);
    FeedUntilDone(kCached, file);
    ASSERT_TRUE(harness_.WaitDone(file, kDoneTimeoutMs));
    ExpectFrames(file, c.first, c.last);
    EXPECT_EQ(harness_.Errors(file), std::vector<int>{});
  }
}

TEST_F(ClipWriter, AClipWithNothingKeyedMakesNoFileAndReportsMinus10) {
  struct Case {
    const char* name;
    bool highlight;
  };
  const Case cases[] = {{"highlight", true}, {"playback", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog log;
    RecorderCacheList cache(&log);
    cache.SetEnabled(true);
    // Non-key video only, as from an encoder that never produced a key
    // frame, with audio beside it.
    for (int i = 0; i < 30; ++i) {
      cache.cacheVideoFrame(/*key=*/0, MakePacket(Pts(i), Pts(i)));
      cache.cacheAudioFrame(MakePacket(Pts(i) + 5, Pts(i) + 5));
    }
    const std::string file = dir_.File(std::string("unkeyed-") + c.name + ".mp4");
    // The last 3 s: the window passes with the next picture.
    if (c.highlight) {
      cache.StartHighlight(Wide(file), -3000, 0, 0, harness_.mux, params_);
    } else {
      cache.StartWriteThread(Wide(file), -3000, 0, /*extendable=*/false, 0, harness_.mux, params_);
    }
    for (int i = 30; i < 100 && !harness_.WaitError(file, 4); ++i) {
      cache.cacheVideoFrame(/*key=*/0, MakePacket(Pts(i), Pts(i)));
    }
    ASSERT_TRUE(harness_.WaitError(file, kDoneTimeoutMs));
    EXPECT_EQ(harness_.Errors(file), std::vector<int>{-10});
    EXPECT_EQ(log.CountAtLevel(4, "RecorderCacheList no key frame for the clip, no file:" + file), 1);
    platform::SleepMs(200);  // time enough for a muxing thread to open a file
    EXPECT_FALSE(FileExists(file));
    EXPECT_EQ(harness_.DoneCount(file), 0);
  }
}

TEST_F(ClipWriter, OverlappingClipsEachMakeTheirOwnFile) {
  // Two playbacks asked for back to back on the same muxing thread: each
  // gets a complete file of its own with its own report.
  const std::string first = dir_.File("first.mp4");
  const std::string second = dir_.File("second.mp4");
  // Frames 80..99 and 40..99 (the oldest cached key frame).
  cache_->StartWriteThread(Wide(first), -300, 0, /*extendable=*/false, 0, harness_.mux, params_);
  cache_->StartWriteThread(Wide(second), -10000, 0, /*extendable=*/false, 0, harness_.mux, params_);
  int next = FeedUntilDone(kCached, first);
  FeedUntilDone(next, second);
  ASSERT_TRUE(harness_.WaitDone(first, kDoneTimeoutMs));
  ASSERT_TRUE(harness_.WaitDone(second, kDoneTimeoutMs));
  EXPECT_EQ(harness_.DoneCount(first), 1);
  EXPECT_EQ(harness_.DoneCount(second), 1);
  EXPECT_EQ(harness_.ErrorCount(), 0);
  ExpectFrames(first, 80, 99);
  ExpectFrames(second, 40, 99);
}

TEST_F(ClipWriter, ClipsBeyondTheBoundAreRefused) {
  // Eight clips whose windows lie far ahead wait for their start; a ninth
  // asked for on the same muxing thread is refused at once, with -10 and no
  // file.
  std::vector<std::string> files;
  for (int i = 0; i < 8; ++i) {
    files.push_back(dir_.File("waiting" + std::to_string(i) + ".mp4"));
    cache_->StartWriteThread(Wide(files.back()), 60000, 60000, false, 60000, harness_.mux, params_);
  }
  const std::string refused = dir_.File("refused.mp4");
  cache_->StartWriteThread(Wide(refused), 60000, 60000, false, 60000, harness_.mux, params_);
  EXPECT_EQ(harness_.Errors(refused), std::vector<int>{-10});
  EXPECT_EQ(log_.CountAtLevel(4, "RecorderCacheList::StartWriteThread 8 clips running, refused:"), 1);

  // With the stream gone the windows never come: each clip starts at the
  // newest key frame (90) and, cut by the stop, ends below the newest frame.
  cache_->SetEnabled(false);
  EXPECT_TRUE(cache_->StopWirteThread(/*extendable=*/false));
  for (const std::string& file : files) {
    ASSERT_TRUE(harness_.WaitDone(file, kDoneTimeoutMs)) << file;
    EXPECT_EQ(VideoFrameCount(file), 9) << file;
  }
  ExpectFrames(files.front(), 90, 98);
  EXPECT_FALSE(FileExists(refused));
  EXPECT_EQ(harness_.ErrorCount(), 1);
}

TEST_F(ClipWriter, StoppedHighlightLeavesTheHistoryForAPlayback) {
  const std::string highlight = dir_.File("highlight.mp4");
  const std::string playback = dir_.File("playback.mp4");
  cache_->StartHighlight(Wide(highlight), -1000, 60000, 60000, harness_.mux, params_);
  // The stream goes on while the highlight is stopped (the writer never
  // takes the two newest entries of a running stream).
  std::atomic<bool> feeding{true};
  std::atomic<int> next{kCached};
  std::thread feeder([&] {
    for (; feeding && next < kMaxFrames; ++next) {
      FeedVideo(*cache_, next, next + 1);
      platform::SleepMs(kFeedIntervalMs);
    }
  });
  platform::SleepMs(100);
  EXPECT_TRUE(cache_->StopWirteThread(/*extendable=*/true));
  feeding = false;
  feeder.join();
  ASSERT_TRUE(harness_.WaitDone(highlight, kDoneTimeoutMs));

  // The last 1 s (from Pts(stop - 1) - 1500 with the start margin, up to the
  // newest frame) reaches back before the stop: its first key frame is one
  // the highlight had seen.
  const int stop = next;
  int first = 0;
  while (Pts(first) < Pts(stop - 1) - 1500 || !IsKey(first)) ++first;
  const int last = stop - 1;
  ASSERT_LT(first, stop);
  cache_->StartWriteThread(Wide(playback), -1000, 0, false, 0, harness_.mux, params_);
  FeedUntilDone(stop, playback);
  ASSERT_TRUE(harness_.WaitDone(playback, kDoneTimeoutMs));
  ExpectFrames(playback, first, last);
}

TEST_F(ClipWriter, CachingSwitchedOnAgainStartsAFreshHistory) {
  // The encode cache restarts while a highlight still walks the first
  // stream: the writer finishes with the first stream's frames alone, and
  // the new stream, whose clock starts again, gets a history of its own.
  const std::string file = dir_.File("highlight.mp4");
  cache_->StartHighlight(Wide(file), -1000, 60000, 60000, harness_.mux, params_);
  platform::SleepMs(200);  // the writer takes all but the two newest frames
  cache_->SetEnabled(false);
  cache_->SetEnabled(true);
  FeedVideo(*cache_, 0, 10);
  ASSERT_TRUE(harness_.WaitDone(file, kDoneTimeoutMs));
  ExpectFrames(file, 60, 99);
  EXPECT_EQ(cache_->Size(), 10u);
  EXPECT_EQ(cache_->CurPts(), Pts(9));
}

TEST_F(ClipWriter, ACacheWithoutVideoAnswersMinus10AtOnceAndWritesNoFile) {
  struct Case {
    const char* name;
    bool highlight;
    int audio_packets;  // cached before the request; no video ever
  };
  const Case cases[] = {{"highlight, empty", true, 0},
                        {"playback, empty", false, 0},
                        {"highlight, audio only", true, 50},
                        {"playback, audio only", false, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog log;
    RecorderCacheList cache(&log);
    cache.SetEnabled(true);
    for (int i = 0; i < c.audio_packets; ++i) cache.cacheAudioFrame(MakePacket(kBasePts + i * 23, kBasePts + i * 23));
    const std::string file = dir_.File("clip" + std::to_string(&c - cases) + ".mp4");
    if (c.highlight) {
      EXPECT_EQ(cache.StartHighlight(Wide(file), -1000, 1000, 1000, harness_.mux, params_),
                RecorderCacheList::HighlightStart::kRefused);
    } else {
      cache.StartWriteThread(Wide(file), -1000, 1000, false, 1000, harness_.mux, params_);
    }
    // Answered before the call returns.
    EXPECT_EQ(harness_.Errors(file), std::vector<int>{-10});
    EXPECT_EQ(log.Count("CacheList empty"), 1);
    EXPECT_EQ(log.LineCount(), 1u);
    platform::SleepMs(200);  // time enough for a muxing thread to open a file
    EXPECT_FALSE(FileExists(file));
    EXPECT_EQ(harness_.DoneCount(file), 0);
  }
  EXPECT_EQ(harness_.ErrorCount(), 4);
}

TEST_F(ClipWriter, TwoCachesKeepTheirOwnWriters) {
  // A second cache, as a second RecordManager in the process has, with its
  // own logger and highlight muxing thread.
  TestLog other_log;
  MuxHarness other_harness;
  auto other = std::make_unique<RecorderCacheList>(&other_log);
  other->SetEnabled(true);
  other->SetCapacityMs(kCapacityMs);
  FeedVideo(*other, 0, kCached);

  const std::string long_clip = dir_.File("long.mp4");
  const std::string short_clip = dir_.File("short.mp4");
  // Frames 60..144 (end 4300 + 1500 + 1 = 5801, exit 5800).
  cache_->StartHighlight(Wide(long_clip), -1000, 1500, 1500, harness_.mux, params_);
  // Its own file, frames 60..108 (end 4601), not an extension of the other.
  other->StartHighlight(Wide(short_clip), -1000, 300, 300, other_harness.mux, params_);

  bool other_stopped = false;
  for (int i = kCached; harness_.DoneCount(long_clip) == 0 && i < kMaxFrames; ++i) {
    FeedVideo(*cache_, i, i + 1);
    FeedVideo(*other, i, i + 1);
    if (!other_stopped && other_harness.DoneCount(short_clip) == 1) {
      // Stopping the other cache's highlights leaves this cache's clip alone.
      EXPECT_TRUE(other->StopWirteThread(/*extendable=*/true));
      other_stopped = true;
    }
    platform::SleepMs(kFeedIntervalMs);
  }
  ASSERT_TRUE(other_harness.WaitDone(short_clip, kDoneTimeoutMs));
  ASSERT_TRUE(harness_.WaitDone(long_clip, kDoneTimeoutMs));
  EXPECT_TRUE(other_stopped);
  ExpectFrames(short_clip, 60, 108);
  ExpectFrames(long_clip, 60, 144);
  other.reset();
}

TEST_F(ClipWriter, CacheDestroyedUnderAWaitingWriter) {
  struct Case {
    const char* name;
    int64_t end_offset;
    // The owner first asks the writer to stop and gives up after 3000 ms,
    // exits and lets go of the muxing thread (as RecordManager's teardown
    // does), then destroys the cache. The stream clock stands still (the
    // stream is paused), so the writer keeps waiting for the entries after
    // the two newest.
    bool owner_gives_up;
  };
  const Case cases[] = {
      // Past its end (4301: frames 60..99), waiting for an exit that never comes.
      {"writer past its end", 0, false},
      // Still before its end, so it never gets past the two newest entries.
      {"writer the owner gave up on", 60000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_unique<TestLog>();
    auto harness = std::make_unique<MuxHarness>();
    ASSERT_NO_FATAL_FAILURE(FreshCache(log.get()));
    if (c.owner_gives_up) cache_->SetStreamClock([] { return INT64_MIN; });
    const std::string file = dir_.File(std::string("teardown") + std::to_string(&c - cases) + ".mp4");
    cache_->StartHighlight(Wide(file), -1000, c.end_offset, 60000, harness->mux, params_);
    for (int i = kCached; i < 121; ++i) {
      FeedVideo(*cache_, i, i + 1);
      platform::SleepMs(kFeedIntervalMs);
    }
    platform::SleepMs(500);  // the writer drains what it may take; the encoders have stopped

    std::weak_ptr<castvault::Mp4MuxThread> mux = harness->mux;
    if (c.owner_gives_up) {
      EXPECT_FALSE(cache_->StopWirteThread(/*extendable=*/true));
      std::shared_ptr<castvault::Mp4MuxThread> owned = std::move(harness->mux);
      owned->Exit();
      owned.reset();  // the writer still holds it
      ASSERT_FALSE(mux.expired());
    }
    EXPECT_EQ(log->Count("===WriteFileThreadData WriteFileRun() Exit[" + file + "]==="), 0)
        << "the writer should still be waiting";
    const size_t lines = log->LineCount();
    cache_.reset();

    if (c.owner_gives_up) {
      // The writer ends and releases the last reference to the muxing thread.
      const int64_t deadline = platform::now_ms() + 3000;
      while (!mux.expired() && platform::now_ms() < deadline) platform::SleepMs(5);
      EXPECT_TRUE(mux.expired()) << "the writer is still running";
      // The muxing thread's last lines went to mux_log_ from its own thread;
      // seeing its reference expire orders nothing, taking the log's lock
      // does (before the fixture destroys the log).
      mux_log_.LineCount();
    } else {
      // The writer ends and the file is finished with what it had written;
      // the owner, whose cache is gone, hears nothing of it.
      const int64_t deadline = platform::now_ms() + kDoneTimeoutMs;
      while (VideoFrameCount(file) != 40 && platform::now_ms() < deadline) platform::SleepMs(50);
      ExpectFrames(file, 60, 99);
      platform::SleepMs(100);
      EXPECT_EQ(harness->DoneCount(file), 0);
      EXPECT_EQ(harness->ErrorCount(), 0);
      harness.reset();
    }
    EXPECT_EQ(log->LineCount(), lines) << "a writer logged after its cache was destroyed";
    log.reset();
  }
}

}  // namespace
