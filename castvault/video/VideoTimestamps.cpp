/*
 * Keeps the stream times of pictures handed to an encoder in a deque and turns each frame the
 * encoder gives back into packet times. TakePacket chooses one of three paths: counter distance
 * into the queue, a picture index echoed by the encoder, or numbered pictures with a reorder
 * depth. Each path ends with the same repairs against m_LastDTS: dts above the previous packet's
 * dts and pts not below dts. SetReorderDepth and SetEchoedNumbers must come before the first
 * AddPicture of an encoder. m_LastDTS and last_timestamp survive SetReorderDepth and Clear, so
 * times keep increasing across encoders.
 */
#include "video/VideoTimestamps.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "media/LogLine.h"

namespace castvault {
namespace {

}  // namespace

VideoTimestamps::VideoTimestamps(EncodeCommon::LogFunction log, void* user)
    : log_func(log), log_user(user) {}

void VideoTimestamps::Log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLineV(log_func, log_user, level, format, args);
  va_end(args);
}

int64_t VideoTimestamps::AddPicture(int64_t stream_ms, int64_t picture_index, int fps) {
  int64_t ts = stream_ms;
  if (ts <= last_timestamp) {
    // A burst repeats this for every picture: the first, then every 300th.
    if (late_pictures++ % 300 == 0) {
      Log(3, "===LastTimeStamp >= VideoTimestamp=== (%" PRId64 " pictures so far)",
          late_pictures);
    }
    // Example: last 1000 ms, fps 30, a picture stamped 1000 becomes 1000 + 33 = 1033.
    ts = last_timestamp + (fps > 0 ? 1000 / fps : 1);
  }
  last_timestamp = ts;
  timestamps.push_back(Entry{ts, picture_index});
  // Only the unreordered queue is trimmed here; with reordering, entries are addressed by number,
  // so the trim below must also advance first_number.
  if (reorder_depth_ == 0 && timestamps.size() > kMaxQueuedPictures) {
    if (forgotten++ % 300 == 0) {
      Log(3, "castvault::VideoEncodeThread::WriteVideoFrame %zu pictures without a frame, "
             "forgetting picture %" PRId64 " [%" PRId64 " forgotten]",
          timestamps.size(), timestamps.front().index, forgotten);
    }
    timestamps.pop_front();
  }
  if (reorder_depth_ > 0) {
    // Picture 0 anchors the decode times of the frames that come out before rank 0 exists.
    if (!have_first_picture && next_number == 0) {
      have_first_picture = true;
      first_picture_ms = ts;
    }
    interval_ms = fps > 0 ? std::max(1000 / fps, 1) : 1;
    ++next_number;
    ++waiting;
    if (timestamps.size() > kMaxQueuedPictures) {
      // Frames that never came out: their pictures are given up, oldest first.
      Log(3, "castvault::VideoEncodeThread::WriteVideoFrame %zu pictures without a frame, "
             "forgetting picture %" PRId64, timestamps.size(), first_number);
      // A given-up picture whose frame never came out no longer counts as waiting.
      if (!timestamps.front().out) --waiting;
      timestamps.pop_front();
      ++first_number;
    }
  }
  return ts;
}

void VideoTimestamps::SetReorderDepth(int depth) {
  // Negative depths count as 0; m_LastDTS is not reset, so the new encoder's packets still follow
  // the old one's.
  reorder_depth_ = depth > 0 ? depth : 0;
  timestamps.clear();
  first_number = next_number = frames_out = waiting = 0;
  have_first_picture = false;
}

void VideoTimestamps::Clear() {
  timestamps.clear();
  first_number = next_number = frames_out = waiting = 0;
  have_first_picture = false;
}

size_t VideoTimestamps::queued() const {
  // With reordering, entries whose frame is out can stay queued for their decode time, so only
  // `waiting` counts.
  return reorder_depth_ > 0 ? static_cast<size_t>(waiting) : timestamps.size();
}

void VideoTimestamps::DropSettled() {
  // Frame k + 1 takes its decode time from picture k + 1 - depth.
  const int64_t needed_from = frames_out - reorder_depth_;
  while (!timestamps.empty() && timestamps.front().out && first_number < needed_from) {
    timestamps.pop_front();
    ++first_number;
  }
}

VideoTimestamps::PacketTimes VideoTimestamps::TakeReorderedPacket(int64_t picture_number) {
  PacketTimes times{0, 0};
  const int64_t k = frames_out++;

  // The picture the frame shows.
  const int64_t last_number = first_number + static_cast<int64_t>(timestamps.size());
  bool found = false;
  // Echoed numbers are matched against each entry's index, not its position; a picture that is
  // already out is skipped.
  if (echoed_numbers_) {
    for (Entry& entry : timestamps) {
      if (entry.index != picture_number || entry.out) continue;
      entry.out = true;
      times.pts_ms = entry.time_ms;
      found = true;
      break;
    }
  } else if (picture_number >= first_number && picture_number < last_number) {
    // Entries are numbered consecutively from first_number, so the number minus first_number gives
    // the deque position.
    Entry& entry = timestamps[static_cast<size_t>(picture_number - first_number)];
    if (!entry.out) {
      entry.out = true;
      times.pts_ms = entry.time_ms;
      found = true;
    }
  }
  if (!found) {
    for (Entry& entry : timestamps) {
      if (entry.out) continue;
      Log(3, "castvault::VideoEncodeThread::WriteVideoFrame frame of picture %" PRId64
             " has no waiting picture, taking the oldest waiting one",
          picture_number);
      entry.out = true;
      times.pts_ms = entry.time_ms;
      found = true;
      break;
    }
  }
  if (found) {
    --waiting;
  } else {
    Log(3, "castvault::VideoEncodeThread::WriteVideoFrame no queued picture time for the "
           "encoded frame, placing it after dts:%" PRId64, m_LastDTS);
    times.pts_ms = m_LastDTS + 1;
  }

  // Its decode time: the presentation times delayed by the reorder depth.
  const int64_t rank = k - reorder_depth_;
  bool have_dts = false;
  if (rank < 0 && have_first_picture) {
    times.dts_ms = first_picture_ms + rank * interval_ms;
    have_dts = true;
  } else if (rank >= first_number && rank < last_number) {
    times.dts_ms = timestamps[static_cast<size_t>(rank - first_number)].time_ms;
    have_dts = true;
  }
  // For the first frame (k == 0) only a missing dts is repaired, so a dts derived from before
  // picture 0 is kept.
  if (!have_dts || (k > 0 && times.dts_ms <= m_LastDTS)) {
    Log(3, "===m_LastDTS >= pkt->dts===");
    times.dts_ms = m_LastDTS + 1;
  }
  m_LastDTS = times.dts_ms;
  // Runs after frames_out has advanced, so it keeps exactly what the next frame needs.
  DropSettled();

  if (times.pts_ms < times.dts_ms) {
    Log(4, "pkt->dts > pkt->pts [pts:%" PRId64 ",dts:%" PRId64 "]", times.pts_ms, times.dts_ms);
    times.pts_ms = times.dts_ms;
  }
  return times;
}

int64_t VideoTimestamps::AddPicture(int64_t stream_ms, int64_t picture_index, int fps,
                                    int64_t paused_total_ms) {
  // The first call only records the total; a later change in the total means a pause ended between
  // two pictures.
  const bool resumed = have_paused_total && paused_total_ms != last_paused_total_ms;
  have_paused_total = true;
  last_paused_total_ms = paused_total_ms;
  const int64_t interval = fps > 0 ? 1000 / fps : 1;
  // Example: last 2000 ms, fps 25: a picture at 2010 after a pause moves to 2040. A time not after
  // the last one is left to the late-picture repair.
  if (resumed && stream_ms > last_timestamp && stream_ms < last_timestamp + interval) {
    Log(3, "===VideoTimestamp after pause moved to one frame after the last===");
    stream_ms = last_timestamp + interval;
  }
  return AddPicture(stream_ms, picture_index, fps);
}

VideoTimestamps::PacketTimes VideoTimestamps::PlaceAfterLast() {
  PacketTimes times{0, 0};
  Log(3, "castvault::VideoEncodeThread::WriteVideoFrame no queued picture time for the "
         "encoded frame, placing it after dts:%" PRId64, m_LastDTS);
  times.dts_ms = m_LastDTS + 1;
  times.pts_ms = times.dts_ms;
  m_LastDTS = times.dts_ms;
  return times;
}

VideoTimestamps::PacketTimes VideoTimestamps::TakeNumberedPacket(int64_t picture_index) {
  size_t at = 0;
  while (at < timestamps.size() && timestamps[at].index != picture_index) ++at;
  if (at == timestamps.size()) {
    Log(3, "castvault::VideoEncodeThread::WriteVideoFrame frame of picture %" PRId64
           " has no queued picture",
        picture_index);
    return PlaceAfterLast();
  }
  // Short-circuit: the counter advances only on calls that skip pictures, once per call.
  if (at > 0 && forgotten++ % 300 == 0) {
    Log(3, "castvault::VideoEncodeThread::WriteVideoFrame %zu pictures before picture %" PRId64
           " gave no frame, forgetting them [%" PRId64 " forgotten]",
        at, picture_index, forgotten);
  }
  PacketTimes times{0, 0};
  times.pts_ms = timestamps[at].time_ms;
  times.dts_ms = times.pts_ms;
  // Removes the matched picture together with every older one, so those unfinished pictures cannot
  // shift a later frame.
  timestamps.erase(timestamps.begin(), timestamps.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  if (times.dts_ms <= m_LastDTS) {
    Log(3, "===m_LastDTS >= pkt->dts===");
    times.dts_ms = m_LastDTS + 1;
  }
  m_LastDTS = times.dts_ms;
  if (times.pts_ms < times.dts_ms) {
    Log(4, "pkt->dts > pkt->pts [pts:%" PRId64 ",dts:%" PRId64 "]", times.pts_ms, times.dts_ms);
    times.pts_ms = times.dts_ms;
  }
  return times;
}

VideoTimestamps::PacketTimes VideoTimestamps::TakePacket(int64_t encoder_pts,
                                                          int64_t encoder_dts) {
  if (reorder_depth_ > 0) return TakeReorderedPacket(encoder_pts);
  if (echoed_numbers_) return TakeNumberedPacket(encoder_pts);
  PacketTimes times{0, 0};
  if (timestamps.empty()) return PlaceAfterLast();

  const int64_t queued_count = static_cast<int64_t>(timestamps.size());
  // Example: encoder pts 5, dts 3: the pts comes from the third queued entry and the dts from the
  // front one.
  int64_t distance = encoder_pts - encoder_dts;
  if (distance < 0 || distance >= queued_count) {
    const int64_t used = distance < 0 ? 0 : queued_count - 1;
    Log(3, "castvault::VideoEncodeThread::WriteVideoFrame reorder distance %" PRId64
           " outside %" PRId64 " queued pictures, using entry %" PRId64,
        distance, queued_count, used);
    distance = used;
  }
  times.pts_ms = timestamps[static_cast<size_t>(distance)].time_ms;
  times.dts_ms = timestamps.front().time_ms;

  if (times.dts_ms <= m_LastDTS) {
    Log(3, "===m_LastDTS >= pkt->dts===");
    times.dts_ms = m_LastDTS + 1;
  }
  // The front entry is removed only after both times have been read from the queue.
  timestamps.pop_front();
  m_LastDTS = times.dts_ms;

  if (times.pts_ms < times.dts_ms) {
    Log(4, "pkt->dts > pkt->pts [pts:%" PRId64 ",dts:%" PRId64 "]", times.pts_ms, times.dts_ms);
    times.pts_ms = times.dts_ms;
  }
  return times;
}

}  // namespace castvault
