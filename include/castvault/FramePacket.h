// FramePacket and RawBuffer: the currency between the host, the encoders and
// the writers.
#pragma once

#include <cstdint>

#include "castvault/D3D11Types.h"

// One encoded unit of video (an H.264 access unit) or audio (a raw AAC frame).
// Always held by std::shared_ptr and never copied: the replay cache, the
// recorders and the writers share the same block. Times are milliseconds of
// the library's stream clock.
//
// Video payloads are H.264 NAL units, each behind a 4-byte big-endian length
// (software encoder) or a 00 00 00 01 start code (hardware encoders).
struct FramePacket {
  int32_t size;             // payload bytes
  int64_t pts;              // presentation time, ms
  int64_t dts;              // decode time, ms
  int64_t first_frame_pts;  // origin of the file being written; 0 at creation
  uint8_t* data;            // payload, directly behind this structure
  int32_t index;            // running number within a file; 0 at creation
  int32_t media_type;       // -1 at creation; 0 video, 1 audio
  bool keyframe;            // the packet begins with an IDR frame
  // Audio: the exact stream time behind pts, in samples at the stream's
  // sample rate (pts is this rounded to ms). kNoSamples when not known, as for
  // video; set at creation.
  int64_t pts_samples;

  static constexpr int64_t kNoSamples = INT64_MIN;
};

enum RawBufferType : int32_t {
  RAW_BUFFER_BGRA = 0,     // packed 32-bit BGRA, row pitch width * 4
  RAW_BUFFER_I420 = 1,     // planar I420 with per-plane strides, BT.709 limited range
  RAW_BUFFER_TEXTURE = 2,  // an ID3D11Texture2D holding BGRA
};

// One uncompressed picture as the host pushes it. Width and height are the
// arguments of RecordManager::PushFrameToEncoder. A type other than 1 or 2 is
// treated as BGRA. A non-null plane[0] marks a real picture for the stream
// clock.
struct RawBuffer {
  uint8_t* plane[3];
  int32_t stride[3];
  ID3D11Texture2D* texture;
  uint32_t shared_handle;
  int32_t type;
};
