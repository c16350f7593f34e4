// EncodeCommon::AudioTimeline driven by a simulated capture device on a
// simulated stream clock: a table of capture patterns (steady, late start,
// gap, bursty delivery, a source clock 0.5% fast or slow), read the way the
// AAC thread reads (again at once after a frame, 5 ms later after nothing).
// Each run counts the silent frames inserted or filled and the frames
// dropped, checks every decision against the 0.2 s thresholds, and measures
// where each real frame lies against the moment its first sample was
// captured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "EncodeCommon/AudioTimeline.h"

namespace {

using EncodeCommon::AudioTimeline;

constexpr int32_t kRate = 44100;
constexpr int32_t kFrame = 1024;
constexpr double kFrameMs = 1000.0 * kFrame / kRate;
constexpr int64_t kReadAgainUs = 300;     // encoding a frame
constexpr int64_t kEmptyReadSleepUs = 5000;
constexpr int32_t kMaxHeld = 32;  // frames read back to back at an anchor

// A capture device: from `start_ms` on (less a gap) it captures `rate` times
// the stream clock's samples, and hands them over in chunks of `chunk_ms`.
struct Source {
  double rate = 1.0;
  int64_t start_ms = 0;
  int64_t gap_from_ms = -1;
  int64_t gap_to_ms = -1;
  int64_t chunk_ms = 10;

  // Capturing time before stream time t (ms).
  double ActiveMs(double t) const {
    double active = std::max(0.0, t - start_ms);
    if (gap_from_ms >= 0 && t > gap_from_ms) {
      active -= std::min(t, static_cast<double>(gap_to_ms)) - gap_from_ms;
    }
    return active;
  }
  int64_t Captured(double t_ms) const {
    return static_cast<int64_t>(std::floor(ActiveMs(t_ms) * rate * kRate / 1000.0));
  }
  // What a read at t can have: the captured samples of the whole chunks.
  int64_t Readable(double t_ms) const {
    const double chunk_end = std::floor((t_ms - start_ms) / chunk_ms) * chunk_ms + start_ms;
    return Captured(std::min(t_ms, chunk_end));
  }
  // Stream time (ms) at which sample `n` was captured.
  double CaptureMs(int64_t n) const {
    double t = start_ms + n / (rate * kRate) * 1000.0;
    if (gap_from_ms >= 0 && t >= gap_from_ms) t += gap_to_ms - gap_from_ms;
    return t;
  }
};

struct Pattern {
  const char* name;
  Source source;
  int64_t run_ms;
  // Expected counts, inclusive ranges.
  int inserted_min, inserted_max;  // silent frames of the behind-the-clock rule
  int filled_min, filled_max;      // silent frames of the no-data filler and anchors
  int dropped_min, dropped_max;    // real frames dropped ahead of the clock
  // Where real frames lie against their capture (slot time - capture time).
  double misplaced_min_ms, misplaced_max_ms;
};

void PrintTo(const Pattern& p, std::ostream* os) { *os << p.name; }

Source Steady() { return Source{}; }
Source LateStart() {
  Source s;
  s.start_ms = 3000;
  return s;
}
Source Gap() {
  Source s;
  s.gap_from_ms = 2000;
  s.gap_to_ms = 5000;
  return s;
}
Source Bursty() {
  Source s;
  s.chunk_ms = 250;
  return s;
}
Source Clock(double rate) {
  Source s;
  s.rate = rate;
  return s;
}

// Behind rule: the timeline falls 0.2 s behind and k - 1 = 7 frames go in
// (k = 8 whole frames in 0.2 s). 0.5% of 120 s is 0.6 s: less the 0.2 s of
// slack, about 0.4 s = 17 frames move, dropped one by one when fast, inserted
// 7 at a time when slow.
const Pattern kPatterns[] = {
    // The device's buffer is flushed at 0; the first chunk after it may hold
    // up to a chunk captured before, and the anchor reads every 5 ms.
    {"Steady", Steady(), 10000, 0, 0, 0, 0, 0, 0, -10.0, 6.0},
    // Silence covers the 3 s in whole-second bursts, 43 frames each (129),
    // nothing twice; the first data lies at its capture time.
    {"LateStart", LateStart(), 6000, 0, 0, 129, 129, 0, 0, -10.0, 6.0},
    // A 3 s gap: 2 s of behind-rule insertions (1.8 s of them after the
    // first 0.2 s: 77 frames, 7 at a time), then the no-data filler and the
    // anchor of the returning data make up the rest of 129 frames. The data
    // comes back in 10 ms chunks, the first completing the frame left before
    // the gap: it lies within a chunk of its capture.
    {"Gap", Gap(), 8000, 70, 84, 129 - 84 - 2, 129 - 70 + 2, 0, 0, -10.0, 11.0},
    // A quarter second at a time: the first burst, read back to back, lies
    // at its capture time (up to the part of a frame left in the source);
    // the wait for the second passes 0.2 s, 7 frames go in, and every later
    // burst lands 0.16 s later than captured, within the limits: the
    // thresholds leave it there, and nothing is dropped.
    {"Bursty", Bursty(), 10000, 7, 7, 0, 0, 0, 0, -10.0, 8 * kFrameMs + 6.0},
    {"ClockFast", Clock(1.005), 120000, 0, 0, 0, 0, 15, 19, -10.0, 200.0 + kFrameMs + 6.0},
    {"ClockSlow", Clock(0.995), 120000, 14, 21, 0, 0, 0, 0, -200.0 - 2 * kFrameMs, 6.0},
};

class AudioTimelinePatterns : public ::testing::TestWithParam<Pattern> {};

TEST_P(AudioTimelinePatterns, InsertsAndDropsWhereTheThresholdsPutThem) {
  const Pattern& p = GetParam();
  AudioTimeline timeline(kRate, kFrame);
  int inserted = 0;
  int filled = 0;
  int dropped = 0;
  int real = 0;
  double misplaced_min = 1e9;
  double misplaced_max = -1e9;
  bool have_slot = false;
  int64_t last_slot = 0;
  auto take = [&](int64_t slot) {
    // Nothing counted twice: every frame lies at least a frame after the last.
    if (have_slot) {
      EXPECT_GE(slot - last_slot, kFrame) << "slot " << slot;
    }
    have_slot = true;
    last_slot = slot;
  };

  int64_t consumed = p.source.Readable(0);
  timeline.OnFlush(0);
  int64_t now_us = kEmptyReadSleepUs;
  while (now_us < p.run_ms * 1000) {
    const double now_ms = now_us / 1000.0;
    const bool got = p.source.Readable(now_ms) - consumed >= kFrame;
    const int64_t first_sample = consumed;
    int32_t frames = 0;
    int64_t last_us = now_us;
    const int64_t next_before = timeline.next_sample();
    const bool anchored_before = timeline.anchored();
    AudioTimeline::Decision d;
    if (got && timeline.anchoring()) {
      // What the source holds is read back to back, as the AAC thread does.
      frames = 1;
      consumed += kFrame;
      while (frames < kMaxHeld && p.source.Readable(last_us / 1000.0 + 0.05) - consumed >= kFrame) {
        last_us += 50;
        consumed += kFrame;
        ++frames;
      }
      d = timeline.OnAnchorRead(now_us, last_us, frames);
    } else {
      if (got) {
        consumed += kFrame;
        frames = 1;
      }
      d = timeline.OnRead(now_us, got);
    }

    if (d.silent_frames > 0) {
      EXPECT_EQ(d.silent_slot, next_before) << "at " << now_ms;
    }
    for (int32_t i = 0; i < d.silent_frames; ++i) take(d.silent_slot + int64_t{i} * kFrame);
    if (d.behind) {
      EXPECT_FALSE(got);
      EXPECT_GE(d.delta_s, AudioTimeline::kMaxDriftSeconds) << "at " << now_ms;
      EXPECT_EQ(d.silent_frames, std::max(0, d.k - 1)) << "at " << now_ms;
      inserted += d.silent_frames;
    } else {
      filled += d.silent_frames;
    }
    if (d.anchored && anchored_before) {
      // Whole frames of silence up to the data, then less than a frame.
      EXPECT_LT(d.input_slot - (next_before + int64_t{d.silent_frames} * kFrame), kFrame);
    }

    switch (d.action) {
      case AudioTimeline::Action::kEncodeRead: {
        ASSERT_TRUE(got);
        ASSERT_EQ(d.frames + d.dropped, frames);
        dropped += d.dropped;
        for (int32_t i = 0; i < d.frames; ++i) {
          const int64_t slot = d.input_slot + int64_t{i} * kFrame;
          take(slot);
          ++real;
          const int64_t sample = first_sample + int64_t{i} * kFrame;
          // A frame that spans a gap in the capture has no one capture time.
          if (p.source.CaptureMs(sample + kFrame - 1) - p.source.CaptureMs(sample) > kFrameMs) {
            continue;
          }
          const double misplaced_ms = slot * 1000.0 / kRate - p.source.CaptureMs(sample);
          misplaced_min = std::min(misplaced_min, misplaced_ms);
          misplaced_max = std::max(misplaced_max, misplaced_ms);
        }
        break;
      }
      case AudioTimeline::Action::kDropRead:
        ASSERT_TRUE(got);
        if (d.anchored) {
          ASSERT_EQ(d.dropped, frames);
        } else {
          EXPECT_LE(d.delta_s, -AudioTimeline::kMaxDriftSeconds) << "at " << now_ms;
        }
        dropped += frames;
        break;
      case AudioTimeline::Action::kEncodeFill:
        EXPECT_FALSE(got);
        take(d.input_slot);
        ++filled;
        // Only up to the whole seconds elapsed.
        EXPECT_LE((d.input_slot + kFrame) / static_cast<double>(kRate),
                  std::floor(now_ms / 1000.0))
            << "at " << now_ms;
        break;
      case AudioTimeline::Action::kNothing:
        break;
    }
    const bool encoded = d.action == AudioTimeline::Action::kEncodeRead ||
                         d.action == AudioTimeline::Action::kEncodeFill;
    now_us = last_us + (encoded || got ? kReadAgainUs : kEmptyReadSleepUs);
  }

  EXPECT_GE(inserted, p.inserted_min);
  EXPECT_LE(inserted, p.inserted_max);
  EXPECT_GE(filled, p.filled_min);
  EXPECT_LE(filled, p.filled_max);
  EXPECT_GE(dropped, p.dropped_min);
  EXPECT_LE(dropped, p.dropped_max);
  EXPECT_GT(real, 0);
  EXPECT_GE(misplaced_min, p.misplaced_min_ms);
  EXPECT_LE(misplaced_max, p.misplaced_max_ms);
  // The timeline ends within the thresholds of the clock (and the frame being
  // captured).
  const double lag_s = p.run_ms / 1000.0 - timeline.next_sample() / static_cast<double>(kRate);
  EXPECT_LT(lag_s, AudioTimeline::kMaxDriftSeconds + 2 * kFrameMs / 1000.0);
  EXPECT_GT(lag_s, -AudioTimeline::kMaxDriftSeconds - kFrameMs / 1000.0);
}

INSTANTIATE_TEST_SUITE_P(Capture, AudioTimelinePatterns, ::testing::ValuesIn(kPatterns),
                         [](const ::testing::TestParamInfo<Pattern>& param) {
                           return std::string(param.param.name);
                         });

TEST(AudioTimeline, PacedSilenceLiesOnTheGridFromTheOriginAndFollowsAMovedOrigin) {
  AudioTimeline timeline(kRate, kFrame);
  int64_t slot = -1;
  EXPECT_FALSE(timeline.OnPace(20000, &slot));  // less than a frame of time
  ASSERT_TRUE(timeline.OnPace(24000, &slot));
  EXPECT_EQ(slot, 0);
  EXPECT_FALSE(timeline.OnPace(24000, &slot));
  ASSERT_TRUE(timeline.OnPace(47000, &slot));
  EXPECT_EQ(slot, kFrame);
  // The stream start is set 100 ms later: the same moments are 100 ms
  // earlier on the stream clock, and no frame is due for it.
  timeline.ShiftOrigin(100000);
  EXPECT_EQ(timeline.next_sample(), 2 * kFrame - 4410);
  EXPECT_FALSE(timeline.OnPace(47000 - 100000 + 10, &slot));
}

TEST(AudioTimeline, FirstDataAfterAFlushLiesAtTheFlush) {
  // A source that starts capturing when it is flushed: its first frame is
  // complete a frame later, read some ms after that.
  AudioTimeline timeline(kRate, kFrame);
  timeline.OnFlush(1000000);
  const AudioTimeline::Decision d = timeline.OnRead(1000000 + 30000, true);
  ASSERT_EQ(d.action, AudioTimeline::Action::kEncodeRead);
  EXPECT_TRUE(d.anchored);
  EXPECT_EQ(d.silent_frames, 0);
  EXPECT_EQ(d.input_slot, kRate);  // 1 s
  EXPECT_EQ(timeline.next_sample(), kRate + kFrame);
  // A flush later in the stream (a resume): the data after it lies at the
  // flush again, whole silent frames leading up to it, never earlier than
  // what was placed before.
  timeline.OnFlush(1100000);
  const AudioTimeline::Decision again = timeline.OnRead(1100000 + 40000, true);
  EXPECT_EQ(again.silent_frames, (kRate * 11 / 10 - (kRate + kFrame)) / kFrame);
  EXPECT_EQ(again.silent_slot, kRate + kFrame);
  EXPECT_EQ(again.input_slot, kRate * 11 / 10);
  timeline.OnFlush(1100000);  // no time passed: the data may not go back
  const AudioTimeline::Decision same = timeline.OnRead(1100000 + 30000, true);
  EXPECT_EQ(same.silent_frames, 0);
  EXPECT_EQ(same.input_slot, kRate * 11 / 10 + kFrame);
}

}  // namespace
