// EncodeCommon::AudioTimeline: where each frame of the host's audio lies on
// the stream clock, and the drift correction that keeps it within 0.2 s of
// that clock.
//
// Positions ("slots") are stream-clock times counted in samples at the
// stream's sample rate: the stream-clock time of a frame's first sample. Every
// frame given to the AAC encoder, real or silent, takes the slot next_sample()
// and moves it on by exactly frame_size samples, so consecutive frames follow
// each other by their sample count. The count is moved against the stream
// clock only where the rules below insert or drop frames, or where the
// source's audio is discontinuous (the first data, data after a flush, data
// after more than 2 s without any):
//
//  - Anchor. After such a break the owner reads what the source holds, frame
//    after frame until it has no more (a source may hand over a backlog at
//    once), and places these frames together. Their first sample was
//    captured no later than n frames before the n-th read, nor (for a source
//    that delivers as soon as it can) than one frame before the last empty
//    read, and no earlier than the flush: the earlier of the first two,
//    never before the flush (exact for a source that starts capturing at the
//    flush). Whole silent
//    frames fill the way from next_sample() up to that time and the frames
//    are placed there; audio already counted past it is never dropped for it,
//    but frames that would lie 0.2 s or more ahead of the clock are.
//  - Behind. An empty read while the source delivered within the last 2 s,
//    with the clock delta = now - next_sample() at 0.2 s or more: k - 1 silent
//    frames (k = whole frames in delta) are inserted at the slots they stand
//    for, one frame apart. Data that comes back within 2 s follows them (it
//    may be a late delivery of what the silence stood for); the 2 s count
//    from the last real data, so a longer gap ends in the no-data state.
//  - Ahead. A frame read while delta is -0.2 s or less is dropped; its slot
//    stays free for the next frame.
//  - No data. More than 2 s without data (or none yet): silent frames up to
//    the whole seconds elapsed on the stream clock, one per read, on the same
//    grid (from stream time 0 when nothing was placed yet).
//  - Capture off: one silent frame whenever a whole frame of stream time has
//    passed beyond next_sample(), from stream time 0.
//
// Times passed in are stream-clock microseconds (now_ns / 1000 minus the time
// origin). A pure object: no clock, no thread, no lock; one owner (the encode
// thread of AudioEncoder, or a test) calls it.
#pragma once

#include <cstdint>

namespace EncodeCommon {

class AudioTimeline {
 public:
  static constexpr double kMaxDriftSeconds = 0.2;
  static constexpr int64_t kNoDataUs = 2000000;

  enum class Action {
    kNothing,     // nothing to encode for this read
    kEncodeRead,  // encode the frame just read, at input_slot
    kDropRead,    // the frame just read is 0.2 s or more ahead of the clock: dropped
    kEncodeFill,  // no data for more than 2 s: encode a silent frame at input_slot
  };

  struct Decision {
    Action action = Action::kNothing;
    // Silent frames to encode before anything else, at silent_slot,
    // silent_slot + frame_size, ...
    int32_t silent_frames = 0;
    int64_t silent_slot = 0;
    int64_t input_slot = 0;  // kEncodeRead, kEncodeFill
    bool behind = false;     // the behind-the-clock rule ran (its log line is due)
    bool anchored = false;   // the frame read was anchored anew (see above)
    // OnAnchorRead: frames placed from input_slot on, one frame apart, and the
    // newest frames dropped because they would lie 0.2 s or more ahead.
    int32_t frames = 1;
    int32_t dropped = 0;
    double delta_s = 0.0;    // stream clock minus next_sample(), when the read was judged
    int32_t k = 0;           // whole frames in delta_s, truncated
  };

  AudioTimeline(int32_t sample_rate, int32_t frame_size);

  // Forgets everything: nothing placed yet.
  void Reset();

  // The source was flushed at `now_us`: the next data starts anew.
  void OnFlush(int64_t now_us);

  // The source was flushed at `now_us` as encoding resumed after a pause,
  // during which the stream clock stood still: the next data is anchored as
  // after a flush, but continues the track on its grid (whole frames of
  // silence to the nearest frame of its capture time, no gap or overlap).
  void OnResume(int64_t now_us);

  // The stream clock's origin moved later by `shift_us` while audio ran (the
  // stream start set again): every stream time known so far becomes
  // `shift_us` smaller; the real moments do not change.
  void ShiftOrigin(int64_t shift_us);

  // One read of the source at `now_us`, which delivered a frame or not.
  // While anchoring() a frame read goes to OnAnchorRead (this does so with
  // one frame).
  Decision OnRead(int64_t now_us, bool got_data);

  // The next data starts anew (nothing placed yet, or a break): the owner
  // reads the frames the source holds back to back, and hands them over with
  // OnAnchorRead.
  bool anchoring() const { return !m_anchored || m_reanchor; }

  // `frames` frames read back to back, the first at `first_us`, the last at
  // `last_us`. kEncodeRead with the first slot in input_slot and the number
  // placed in `frames` (the oldest; the rest dropped), or kDropRead when none
  // fits.
  Decision OnAnchorRead(int64_t first_us, int64_t last_us, int32_t frames);

  // Capture off: true when a silent frame is due at `now_us`; *slot receives
  // its place.
  bool OnPace(int64_t now_us, int64_t* slot);

  bool anchored() const { return m_anchored; }
  int64_t next_sample() const { return m_next; }
  int32_t sample_rate() const { return m_sampleRate; }
  int32_t frame_size() const { return m_frameSize; }

 private:
  int64_t SamplesAt(int64_t time_us) const;  // floor
  int64_t TakeSlot();

  int32_t m_sampleRate;
  int32_t m_frameSize;
  int64_t m_frameUs;

  bool m_anchored = false;
  int64_t m_next = 0;  // slot of the next frame, samples

  bool m_everData = false;
  int64_t m_lastDataUs = 0;
  // A break in the source's audio: the next data is anchored anew.
  bool m_reanchor = true;
  // Bounds for the anchor, since the last data: the flush and the last empty read.
  bool m_haveFlush = false;
  int64_t m_flushUs = 0;
  bool m_haveEmpty = false;
  int64_t m_lastEmptyUs = 0;
  bool m_onGrid = false;  // the next anchor follows a pause (OnResume)
};

}  // namespace EncodeCommon
