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
// An encoder that reorders (B-frames, SetReorderDepth above 0) names the
// picture each frame shows instead: pts is that picture's own time, and the
// decode times are the picture times in presentation order delayed by the
// reorder depth, dts_k = time of picture k - depth for the k-th frame out
// (before the first picture: the first picture's time less that many frame
// intervals). Pictures go in in presentation order, so each frame's time is
// one of the pictures already handed in, every pts is distinct, the dts
// strictly increase and no dts is after its pts as long as the encoder keeps
// within its depth.
//
// An encoder that echoes picture numbers (SetEchoedNumbers) names, with
// every frame, the picture_index its picture was queued with: the frame
// takes that picture's time, and pictures queued before it whose frames
// never came (refused or lost on the way) are forgotten, so that no refusal
// shifts a later frame's time. With reordering, the number names the
// picture the frame shows.
//
// The queue is bounded: beyond kMaxQueuedPictures the oldest picture is
// given up (logged).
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
  //
  // With a reorder depth above 0, encoder_pts is the number of the picture
  // the frame shows (0 = the first picture queued after SetReorderDepth) and
  // encoder_dts is not used: the frames are counted here. A number that names
  // no waiting picture takes the oldest waiting one and is logged.
  PacketTimes TakePacket(int64_t encoder_pts, int64_t encoder_dts);

  // The reorder depth of the encoder just opened (0: frames come back in the
  // order their pictures went in). Starts the picture numbering afresh;
  // call before its first picture.
  void SetReorderDepth(int depth);
  int reorder_depth() const { return reorder_depth_; }
  // The encoder reports picture numbers (the picture_index of AddPicture)
  // as encoder_pts instead of counters. Call with SetReorderDepth.
  void SetEchoedNumbers(bool echoed) { echoed_numbers_ = echoed; }
  bool echoed_numbers() const { return echoed_numbers_; }

  // Pictures kept at most; beyond, the oldest is given up.
  static constexpr size_t kMaxQueuedPictures = 512;

  // Forgets the queued pictures; the ordering of later times is kept.
  void Clear();
  // Pictures whose frames have not come out yet.
  size_t queued() const;

 private:
  struct Entry {
    int64_t time_ms;
    int64_t index;
    bool out = false;  // reordering: its frame came out
  };

  PacketTimes TakeReorderedPacket(int64_t picture_number);
  // No reordering, the encoder names the picture by its index.
  PacketTimes TakeNumberedPacket(int64_t picture_index);
  // Places a frame with no queued picture 1 ms after the previous one.
  PacketTimes PlaceAfterLast();
  // Reordering: drops pictures no later frame needs, neither as its picture
  // nor for its decode time.
  void DropSettled();
  void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  EncodeCommon::LogFunction log_func;
  void* log_user;
  std::deque<Entry> timestamps;
  int64_t last_timestamp = 0;  // time of the last queued picture
  bool have_paused_total = false;
  int64_t last_paused_total_ms = 0;  // paused total at the last picture
  int64_t m_LastDTS = 0;       // dts of the last packet
  int64_t late_pictures = 0;   // pictures whose time had to be moved on

  // Reordering (reorder_depth_ > 0): `timestamps` holds pictures numbered
  // from first_number on, in order, until DropSettled removes them.
  int reorder_depth_ = 0;
  bool echoed_numbers_ = false;
  int64_t forgotten = 0;  // pictures given up without a frame (throttles the line)
  int64_t first_number = 0;    // number of timestamps.front()
  int64_t next_number = 0;     // number of the next picture queued
  int64_t frames_out = 0;      // frames taken since the numbering began
  int64_t waiting = 0;         // queued pictures whose frame is not out
  bool have_first_picture = false;
  int64_t first_picture_ms = 0;  // time of picture 0
  int64_t interval_ms = 1;       // frame interval of the last picture's fps
};

}  // namespace castvault
