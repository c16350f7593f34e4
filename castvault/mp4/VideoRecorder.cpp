#include "mp4/VideoRecorder.h"

#include <string>
#include <utility>

#include "Mp4RecordParams.h"
#include "mp4/Mp4MuxThread.h"

namespace castvault {

void VideoRecorder::Start(const wchar_t* path, std::shared_ptr<Mp4RecordParams> params,
                          std::shared_ptr<Mp4MuxThread> mux, Mp4FileOptions options) {
  if (params && params->fps >= 1) m_frameMs = static_cast<int64_t>(1000.0 / params->fps + 0.5);
  if (!mux) return;
  mux->Start(std::wstring(path ? path : L""), std::move(params), options);
}

int VideoRecorder::WriteVideo(int keyframe, std::shared_ptr<FramePacket> packet,
                              std::shared_ptr<Mp4MuxThread> mux) {
  if (!packet || m_videoPastStop) return -1;
  if (m_stopping && packet->pts >= m_stopPts) {
    m_videoPastStop = true;
    return -1;
  }
  if (!m_haveFirstPts) {
    if (keyframe != 1 || packet->pts < m_startKeyPts) return -1;
    m_firstPts = packet->pts;
    m_haveFirstPts = true;
  }
  if (!m_haveDts || packet->dts > m_newestDts) m_newestDts = packet->dts;
  m_haveDts = true;
  m_heldVideo.push_back(std::move(packet));
  QueueHeldVideo(mux, /*all=*/false);
  ReleaseAudio(mux);
  return 0;
}

void VideoRecorder::VideoEnded(const std::shared_ptr<Mp4MuxThread>& mux) {
  if (!m_stopping) return;
  m_videoPastStop = true;
  QueueHeldVideo(mux, /*all=*/true);
  ReleaseAudio(mux);
}

void VideoRecorder::QueueHeldVideo(const std::shared_ptr<Mp4MuxThread>& mux, bool all) {
  // In decode order, each packet whose pictures shown before it have all come.
  while (!m_heldVideo.empty() && (all || m_heldVideo.front()->pts <= m_newestDts)) {
    // The stamps travel beside the packet; the shared packet is not written.
    StampedPacket stamped;
    stamped.first_frame_pts = m_firstPts;
    stamped.index = m_videoCount;
    stamped.media_type = 0;
    stamped.packet = std::move(m_heldVideo.front());
    m_heldVideo.pop_front();
    const int64_t end_ms = stamped.packet->pts + m_frameMs;
    if (!m_videoQueued || end_ms > m_videoEndMs) m_videoEndMs = end_ms;
    m_videoQueued = true;
    if (mux) mux->PushPacket(std::move(stamped));
    ++m_videoCount;
  }
}

int VideoRecorder::WriteAudio(std::shared_ptr<FramePacket> packet,
                              std::shared_ptr<Mp4MuxThread> mux) {
  if (!packet) return -1;
  // Before the first key frame everything is held: the encoder hands the
  // picture of this moment over later than its audio.
  if (m_haveFirstPts && packet->pts < m_firstPts) return -1;
  if (m_haveAudio && packet->pts > m_newestAudioPts) {
    m_audioStepMs = packet->pts - m_newestAudioPts;
  }
  if (!m_haveAudio || packet->pts > m_newestAudioPts) m_newestAudioPts = packet->pts;
  m_haveAudio = true;
  m_heldAudio.push_back(std::move(packet));
  // Video that stands still (a host that stops pushing pictures) holds no
  // more than kHeldAudioMs of audio.
  while (m_heldAudio.back()->pts - m_heldAudio.front()->pts > kHeldAudioMs) m_heldAudio.pop_front();
  ReleaseAudio(mux);
  return 0;
}

bool VideoRecorder::Complete() const {
  if (!m_stopping || !m_videoPastStop) return false;
  if (!m_haveAudio || !m_videoQueued) return true;
  return m_newestAudioPts + m_audioStepMs >= m_videoEndMs;
}

void VideoRecorder::ReleaseAudio(const std::shared_ptr<Mp4MuxThread>& mux) {
  if (!m_haveFirstPts) return;
  while (!m_heldAudio.empty()) {
    std::shared_ptr<FramePacket>& front = m_heldAudio.front();
    if (front->pts < m_firstPts) {
      m_heldAudio.pop_front();  // older than the file's first picture
      continue;
    }
    if (!m_videoQueued || front->pts >= m_videoEndMs) break;
    std::shared_ptr<FramePacket> packet = std::move(front);
    m_heldAudio.pop_front();
    QueueAudio(std::move(packet), mux);
  }
}

void VideoRecorder::QueueAudio(std::shared_ptr<FramePacket> packet,
                               const std::shared_ptr<Mp4MuxThread>& mux) {
  // Audio is written with dts = pts: the writer takes pts for both.
  StampedPacket stamped;
  stamped.first_frame_pts = m_firstPts;
  stamped.index = m_audioCount;
  stamped.media_type = 1;
  stamped.packet = std::move(packet);
  if (mux) mux->PushPacket(std::move(stamped));
  ++m_audioCount;
}

}  // namespace castvault
