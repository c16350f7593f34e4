// castvault::VideoRecorder: stamps the packets of one file and queues them to
// a muxing thread. The file's timeline begins at the first video key frame it
// accepts. No lock: callers serialise their calls (the recording control
// under its recording lock, a clip writer on its own thread).
//
// The stamps (first_frame_pts, index, media_type) travel in the StampedPacket
// beside the shared packet, which the recorder never writes: a packet held by
// the cache, a recording and a clip at once is written by each with its own
// stamps. Audio is written with dts = pts (the writer takes pts for both).
//
// Video from an encoder with B-frames comes in decode order, a reference
// frame ahead of the B-frames shown before it. A video packet goes to the
// muxing thread once every picture shown up to it has come: once the newest
// decode time seen reaches its pts (decode times are the presentation times
// delayed by the reorder depth). Packets still waiting when the file ends
// are left out, so that the file never ends on a reference frame whose
// B-frames it lacks (which would show the picture before them twice). Where
// pts equals dts, as without B-frames, every packet goes at once.
//
// Audio at the file's edges: a file's audio begins at its first picture and
// ends with its last, whatever the video encoder's delay. An encoder hands a
// picture over some time after it was taken (a ring of buffers, a lookahead,
// B-frames), so the audio of the first picture's moment comes before the
// picture does: audio that comes before the first key frame is held and,
// once the key frame comes, the held audio from its time on goes to the file. At the other edge the audio is held until the
// video queued to the file has reached it (an audio packet goes once its pts
// is below the end of the newest picture queued, pts + one frame); audio still
// held when the file stops, past its last picture, is left out.
#pragma once

#include <cstdint>
#include <deque>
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
  // 0 accepted (queued, or held until the pictures before it came), -1
  // refused (non-key video before the first key frame).
  int WriteVideo(int keyframe, std::shared_ptr<FramePacket> packet,
                 std::shared_ptr<Mp4MuxThread> mux);
  // 0 accepted (queued, or held until the video reaches it; before the first
  // key frame held until it comes), -1 refused (older than the first key
  // frame).
  int WriteAudio(std::shared_ptr<FramePacket> packet, std::shared_ptr<Mp4MuxThread> mux);

  // The file starts at the key frame of this pts, or a later one: earlier
  // key frames are refused like other video before the start (a clip writer
  // that walks the cache from the audio before its start key frame).
  void StartAtKeyFrame(int64_t pts) { m_startKeyPts = pts; }
  // One picture's length in ms, from the frame rate Start was given.
  int64_t frame_ms() const { return m_frameMs; }

  // The recording stops at `pts`: the first picture at or after it, and every
  // video packet after that one, is refused (so no picture loses a reference);
  // audio is still taken until it covers the last picture queued.
  void StopAt(int64_t pts) {
    m_stopPts = pts;
    m_stopping = true;
  }
  // Every picture before the stop has come (the encoder was drained while
  // no picture came): the video counts as past the stop, and the packets
  // held for pictures shown before them go to `mux` (none is to come, so
  // none lacks its B-frames), with the audio they cover. Only while
  // stopping.
  void VideoEnded(const std::shared_ptr<Mp4MuxThread>& mux);
  // Stopping, and everything before the stop came: the video has passed the
  // stop and the audio covers the last picture queued (or no audio came at
  // all, so there is none to wait for).
  bool Complete() const;

  // How much audio (by pts) is held at most: older audio is let go.
  static constexpr int64_t kHeldAudioMs = 60000;

 private:
  // Queues the held video packets whose pictures shown before them have
  // come (all of them with `all`).
  void QueueHeldVideo(const std::shared_ptr<Mp4MuxThread>& mux, bool all);
  // Queues the held audio that the video queued so far covers.
  void ReleaseAudio(const std::shared_ptr<Mp4MuxThread>& mux);
  void QueueAudio(std::shared_ptr<FramePacket> packet, const std::shared_ptr<Mp4MuxThread>& mux);

  int32_t m_videoCount = 0;
  int32_t m_audioCount = 0;
  bool m_haveFirstPts = false;
  int64_t m_firstPts = 0;  // stream time of the first key frame, ms
  int64_t m_startKeyPts = INT64_MIN;
  // Video accepted and not yet queued, in decode order.
  std::deque<std::shared_ptr<FramePacket>> m_heldVideo;
  bool m_haveDts = false;
  int64_t m_newestDts = 0;  // the newest decode time of an accepted packet
  // Audio accepted and not yet queued, in arrival order.
  std::deque<std::shared_ptr<FramePacket>> m_heldAudio;
  int64_t m_frameMs = 33;  // one picture, from the parameters' frame rate
  bool m_stopping = false;
  int64_t m_stopPts = 0;
  bool m_videoPastStop = false;  // a picture at or after the stop came
  bool m_haveAudio = false;
  int64_t m_newestAudioPts = 0;
  int64_t m_audioStepMs = 21;  // between the two newest audio packets
  bool m_videoQueued = false;
  int64_t m_videoEndMs = 0;  // end of the newest picture queued: its pts + m_frameMs
};

}  // namespace castvault
