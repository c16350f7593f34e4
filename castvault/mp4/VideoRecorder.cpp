#include "mp4/VideoRecorder.h"

#include <string>
#include <utility>

#include "mp4/Mp4MuxThread.h"

namespace castvault {

void VideoRecorder::Start(const wchar_t* path, std::shared_ptr<Mp4RecordParams> params,
                          std::shared_ptr<Mp4MuxThread> mux, Mp4FileOptions options) {
  if (!mux) return;
  mux->Start(std::wstring(path ? path : L""), std::move(params), options);
}

int VideoRecorder::WriteVideo(int keyframe, std::shared_ptr<FramePacket> packet,
                              std::shared_ptr<Mp4MuxThread> mux) {
  if (!packet) return -1;
  if (!m_haveFirstPts) {
    if (keyframe != 1) return -1;
    m_firstPts = packet->pts;
    m_haveFirstPts = true;
  }
  if (!m_haveDts || packet->dts > m_newestDts) m_newestDts = packet->dts;
  m_haveDts = true;
  m_heldVideo.push_back(std::move(packet));
  // In decode order, each packet whose pictures shown before it have all come.
  while (!m_heldVideo.empty() && m_heldVideo.front()->pts <= m_newestDts) {
    // The stamps travel beside the packet; the shared packet is not written.
    StampedPacket stamped;
    stamped.first_frame_pts = m_firstPts;
    stamped.index = m_videoCount;
    stamped.media_type = 0;
    stamped.packet = std::move(m_heldVideo.front());
    m_heldVideo.pop_front();
    if (mux) mux->PushPacket(std::move(stamped));
    ++m_videoCount;
  }
  return 0;
}

int VideoRecorder::WriteAudio(std::shared_ptr<FramePacket> packet,
                              std::shared_ptr<Mp4MuxThread> mux) {
  if (!packet) return -1;
  if (!m_haveFirstPts || packet->pts < m_firstPts) return -1;
  // Audio is written with dts = pts: the writer takes pts for both.
  StampedPacket stamped;
  stamped.first_frame_pts = m_firstPts;
  stamped.index = m_audioCount;
  stamped.media_type = 1;
  stamped.packet = std::move(packet);
  if (mux) mux->PushPacket(std::move(stamped));
  ++m_audioCount;
  return 0;
}

}  // namespace castvault
