// castvault::VideoRecorder: stamps the packets of one file and queues them to
// a muxing thread. The file's timeline begins at the first video key frame it
// accepts. No lock: callers serialise their calls (the recording control
// under its recording lock, a clip writer on its own thread).
//
// The stamps (first_frame_pts, index, media_type) travel in the StampedPacket
// beside the shared packet, which the recorder never writes: a packet held by
// the cache, a recording and a clip at once is written by each with its own
// stamps. Audio is written with dts = pts (the writer takes pts for both).
#pragma once

#include <cstdint>
#include <memory>

#include "castvault/FramePacket.h"
#include "mp4/Mp4MuxThread.h"

namespace castvault {

struct Mp4RecordParams;

class VideoRecorder {
 public:
  VideoRecorder() = default;
  ~VideoRecorder() = default;

  // Mp4MuxThread::Start(path, params, options) on `mux`.
  void Start(const wchar_t* path, std::shared_ptr<Mp4RecordParams> params,
             std::shared_ptr<Mp4MuxThread> mux, Mp4FileOptions options = {});
  // 0 accepted, -1 refused (non-key video before the first key frame).
  int WriteVideo(int keyframe, std::shared_ptr<FramePacket> packet,
                 std::shared_ptr<Mp4MuxThread> mux);
  // 0 accepted, -1 refused (before the first key frame, or older than it).
  int WriteAudio(std::shared_ptr<FramePacket> packet, std::shared_ptr<Mp4MuxThread> mux);

 private:
  int32_t m_videoCount = 0;
  int32_t m_audioCount = 0;
  int32_t m_firstPts = -1;
};

}  // namespace castvault
