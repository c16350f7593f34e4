// VideoTimestamps: the stream times of the pictures an encoder has taken and
// not yet given back, and the repairs that keep packet times well ordered.
//
// For every picture handed to the encoder, AddPicture records its stream
// time, made strictly later than the previous picture's. For every frame
// the encoder gives back, TakePacket turns the encoder's own pts/dts
// counters into packet times: dts is the oldest queued picture's time, pts
// the time of the picture `pts - dts` places behind it. Packet dts values
// strictly increase (by at least 1 ms) and pts is never below dts; every
// repair is logged and no frame is ever dropped for its timestamps.
//
// Not thread-safe: owned by castvault::VideoEncodeThread and used on its
// caller's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "castvault/ILog.h"

namespace castvault {

class VideoTimestamps {
 public:
  struct PacketTimes {
    int64_t pts_ms;
    int64_t dts_ms;
  };

  // Repairs are logged through `log` (may be null) with `log_user`.
  VideoTimestamps(EncodeCommon::LogFunction log, void* log_user);

  // Queues one picture and returns its time. A time not later than the
  // previous picture's becomes previous + 1000 / fps (previous + 1 when fps
  // is not positive).
  int64_t AddPicture(int64_t stream_ms, int64_t picture_index, int fps);
  // The same, told the owner's total paused time: the first picture after a
  // pause (the total changed since the previous picture) comes at least one
  // frame interval after the last one before it, since the stream clock
  // stood still in between.
  int64_t AddPicture(int64_t stream_ms, int64_t picture_index, int fps, int64_t paused_total_ms);

  // Times of the frame the encoder just produced, from its counters, and
  // removes the oldest queued picture. A reorder distance that the queue
  // cannot satisfy is clamped into it (negative: the oldest picture; too
  // large: the newest) and logged. With nothing queued the packet is placed
  // 1 ms after the previous one.
  PacketTimes TakePacket(int64_t encoder_pts, int64_t encoder_dts);

  // Forgets the queued pictures; the ordering of later times is kept.
  void Clear() { timestamps.clear(); }
  size_t queued() const { return timestamps.size(); }

 private:
  struct Entry {
    int64_t time_ms;
    int64_t index;
  };

  void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  EncodeCommon::LogFunction log_func;
  void* log_user;
  std::deque<Entry> timestamps;
  int64_t last_timestamp = 0;  // time of the last queued picture
  bool have_paused_total = false;
  int64_t last_paused_total_ms = 0;  // paused total at the last picture
  int64_t m_LastDTS = 0;       // dts of the last packet
};

}  // namespace castvault
