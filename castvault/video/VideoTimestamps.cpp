#include "video/VideoTimestamps.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "media/LogLine.h"

namespace castvault {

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
    Log(3, "===LastTimeStamp >= VideoTimestamp===");
    ts = last_timestamp + (fps > 0 ? 1000 / fps : 1);
  }
  last_timestamp = ts;
  timestamps.push_back(Entry{ts, picture_index});
  return ts;
}

int64_t VideoTimestamps::AddPicture(int64_t stream_ms, int64_t picture_index, int fps,
                                    int64_t paused_total_ms) {
  const bool resumed = have_paused_total && paused_total_ms != last_paused_total_ms;
  have_paused_total = true;
  last_paused_total_ms = paused_total_ms;
  const int64_t interval = fps > 0 ? 1000 / fps : 1;
  if (resumed && stream_ms > last_timestamp && stream_ms < last_timestamp + interval) {
    Log(3, "===VideoTimestamp after pause moved to one frame after the last===");
    stream_ms = last_timestamp + interval;
  }
  return AddPicture(stream_ms, picture_index, fps);
}

VideoTimestamps::PacketTimes VideoTimestamps::TakePacket(int64_t encoder_pts,
                                                          int64_t encoder_dts) {
  PacketTimes times{0, 0};
  if (timestamps.empty()) {
    Log(3, "castvault::VideoEncodeThread::WriteVideoFrame no queued picture time for the "
           "encoded frame, placing it after dts:%" PRId64, m_LastDTS);
    times.dts_ms = m_LastDTS + 1;
    times.pts_ms = times.dts_ms;
    m_LastDTS = times.dts_ms;
    return times;
  }

  const int64_t queued_count = static_cast<int64_t>(timestamps.size());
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
  timestamps.pop_front();
  m_LastDTS = times.dts_ms;

  if (times.pts_ms < times.dts_ms) {
    Log(4, "pkt->dts > pkt->pts [pts:%" PRId64 ",dts:%" PRId64 "]", times.pts_ms, times.dts_ms);
    times.pts_ms = times.dts_ms;
  }
  return times;
}

}  // namespace castvault
