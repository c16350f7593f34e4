#include "EncodeCommon/AudioTimeline.h"

#include <algorithm>

namespace EncodeCommon {

namespace {

// a / b rounded toward minus infinity (b > 0).
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

}  // namespace

AudioTimeline::AudioTimeline(int32_t sample_rate, int32_t frame_size)
    : m_sampleRate(sample_rate > 0 ? sample_rate : 1),
      m_frameSize(frame_size > 0 ? frame_size : 1),
      m_frameUs(int64_t{m_frameSize} * 1000000 / m_sampleRate) {}

void AudioTimeline::Reset() {
  m_anchored = false;
  m_next = 0;
  m_everData = false;
  m_lastDataUs = 0;
  m_reanchor = true;
  m_haveFlush = false;
  m_flushUs = 0;
  m_haveEmpty = false;
  m_lastEmptyUs = 0;
  m_onGrid = false;
}

int64_t AudioTimeline::SamplesAt(int64_t time_us) const {
  return FloorDiv(time_us * m_sampleRate, 1000000);
}

int64_t AudioTimeline::TakeSlot() {
  const int64_t slot = m_next;
  m_next += m_frameSize;
  return slot;
}

void AudioTimeline::OnFlush(int64_t now_us) {
  m_haveFlush = true;
  m_flushUs = now_us;
  m_haveEmpty = false;
  m_reanchor = true;
}

void AudioTimeline::OnResume(int64_t now_us) {
  OnFlush(now_us);
  m_onGrid = true;
}

void AudioTimeline::ShiftOrigin(int64_t shift_us) {
  m_next -= FloorDiv(shift_us * m_sampleRate, 1000000);
  m_lastDataUs -= shift_us;
  m_flushUs -= shift_us;
  m_lastEmptyUs -= shift_us;
}

AudioTimeline::Decision AudioTimeline::OnAnchorRead(int64_t first_us, int64_t last_us,
                                                    int32_t frames) {
  Decision d;
  if (frames < 1) frames = 1;
  if (m_anchored) {
    d.delta_s = static_cast<double>(first_us) / 1e6 - static_cast<double>(m_next) / m_sampleRate;
    d.k = static_cast<int32_t>(m_sampleRate * d.delta_s / m_frameSize);
  }
  m_everData = true;
  m_lastDataUs = last_us;
  // When the first sample was captured: no later than `frames` frames before
  // the last read (they were all there); for a source that delivers as soon
  // as it can, no earlier than one frame before the last empty read (it had
  // less than a frame then); never before the flush (nothing older is left).
  const int64_t latest_us = last_us - int64_t{frames} * m_frameUs;
  int64_t capture_us = latest_us;
  if (m_haveFlush || m_haveEmpty) {
    int64_t earliest_us = m_haveFlush ? m_flushUs : m_lastEmptyUs - m_frameUs;
    if (m_haveFlush && m_haveEmpty) earliest_us = std::max(earliest_us, m_lastEmptyUs - m_frameUs);
    capture_us = std::min(latest_us, earliest_us);
  }
  if (m_haveFlush) capture_us = std::max(capture_us, m_flushUs);
  const int64_t capture = SamplesAt(capture_us);
  if (!m_anchored) {
    m_next = capture;
    m_anchored = true;
  } else if (m_onGrid) {
    // After a pause the stream clock stood still: the track goes on with no
    // gap or overlap, with whole frames of silence to the nearest frame of
    // the capture time (within half a frame of it).
    if (capture > m_next) {
      d.silent_frames = static_cast<int32_t>((capture - m_next + m_frameSize / 2) / m_frameSize);
      d.silent_slot = m_next;
      m_next += int64_t{d.silent_frames} * m_frameSize;
    }
  } else if (capture > m_next) {
    d.silent_frames = static_cast<int32_t>((capture - m_next) / m_frameSize);
    d.silent_slot = m_next;
    m_next = capture;
  }
  m_onGrid = false;
  m_reanchor = false;
  m_haveFlush = false;
  m_haveEmpty = false;
  d.anchored = true;
  d.action = Action::kEncodeRead;
  d.input_slot = m_next;
  // Frames that would lie 0.2 s or more ahead of the clock are dropped, the
  // newest first, as a frame read ahead of the clock always is.
  const int64_t limit = SamplesAt(last_us + static_cast<int64_t>(kMaxDriftSeconds * 1e6));
  d.frames = 0;
  while (d.frames < frames && m_next < limit) {
    m_next += m_frameSize;
    ++d.frames;
  }
  if (d.frames == 0) {
    // Not even the first: the slot stays free.
    d.action = Action::kDropRead;
  }
  d.dropped = frames - d.frames;
  return d;
}

AudioTimeline::Decision AudioTimeline::OnRead(int64_t now_us, bool got_data) {
  Decision d;
  if (m_anchored) {
    d.delta_s = static_cast<double>(now_us) / 1e6 - static_cast<double>(m_next) / m_sampleRate;
    d.k = static_cast<int32_t>(m_sampleRate * d.delta_s / m_frameSize);
  }

  if (got_data) {
    m_everData = true;
    m_lastDataUs = now_us;
    if (anchoring()) return OnAnchorRead(now_us, now_us, 1);
    m_haveFlush = false;
    m_haveEmpty = false;
    if (d.delta_s <= -kMaxDriftSeconds) {
      d.action = Action::kDropRead;
      return d;
    }
    d.action = Action::kEncodeRead;
    d.input_slot = TakeSlot();
    return d;
  }

  m_haveEmpty = true;
  m_lastEmptyUs = now_us;
  if (m_everData && now_us - m_lastDataUs <= kNoDataUs) {
    if (!m_anchored || d.delta_s < kMaxDriftSeconds) return d;
    // Behind the clock: silence for the frames the source did not deliver.
    d.behind = true;
    if (d.k > 1) {
      d.silent_frames = d.k - 1;
      d.silent_slot = m_next;
      m_next += int64_t{d.k - 1} * m_frameSize;
    }
    return d;
  }

  // Nothing for more than 2 s, or nothing yet: silence up to the whole
  // seconds elapsed, on the grid of what was placed before.
  m_reanchor = true;
  const int64_t target = FloorDiv(now_us, 1000000) * m_sampleRate;
  const int64_t next = m_anchored ? m_next : 0;
  if (target - next < m_frameSize) return d;
  m_next = next;
  m_anchored = true;
  d.action = Action::kEncodeFill;
  d.input_slot = TakeSlot();
  return d;
}

bool AudioTimeline::OnPace(int64_t now_us, int64_t* slot) {
  if (!m_anchored) {
    m_next = 0;
    m_anchored = true;
  }
  if (SamplesAt(now_us) - m_next < m_frameSize) return false;
  const int64_t taken = TakeSlot();
  if (slot) *slot = taken;
  return true;
}

}  // namespace EncodeCommon
